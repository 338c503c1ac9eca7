// Latency under load: one ICMP echo a second to the nearest server.
#pragma once

namespace ploz {

struct PlozAppRuntime;

// Runs until CurrentlyDoing reads "done"; started as a task of its own.
void BufferBloatTester(PlozAppRuntime& R);

}  // namespace ploz
