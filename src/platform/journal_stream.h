// Whether standard error is connected to the systemd journal.
#pragma once

namespace ploz {

// True when JOURNAL_STREAM names the device and inode of standard error:
// the service manager connected it to the journal, which then reads a
// "<N>" prefix as the line's priority.
bool StderrIsJournal();

}  // namespace ploz
