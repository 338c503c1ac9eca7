// Starting an HTTP(S) server's loop on a thread of its own.
#pragma once

#include <string>
#include <thread>

#include "standin/serving/httplib_config.h"

namespace standin {

// Binds server to host and port (0: any free port) and runs its loop on
// *thread. Returns the bound port once the loop runs, so a Stop() right
// after never finds the thread still on its way into accept(); or a value
// of 0 or less, with no thread started, when the address cannot be taken.
int BindAndServe(httplib::Server& server, const std::string& host, int port, std::thread* thread);

}  // namespace standin
