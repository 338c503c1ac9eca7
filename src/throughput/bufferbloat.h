// Latency under load: one ICMP echo a second to the nearest server.
#pragma once

namespace ploz {

struct PlozAppRuntime;

// Runs until CurrentlyDoing reads "done" or the next test resets the
// per-test lists, whichever comes first: a test that ends and a "start"
// that follows within the second would otherwise leave this probe running
// on into the next test. Started as a task of its own.
void BufferBloatTester(PlozAppRuntime& R);

}  // namespace ploz
