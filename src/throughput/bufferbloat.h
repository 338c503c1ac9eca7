// Latency under load: one ICMP echo a second to the nearest server.
#pragma once

namespace ploz {

struct PlozAppRuntime;

// Runs until CurrentlyDoing reads "done" or the next test resets the
// per-test lists, whichever comes first: a test that ends and a "start"
// that follows within the second would otherwise leave this probe running
// on into the next test. Started as a task of its own. Past its error
// bound the probe calls tooManyErrors, which the caller gives to end the
// run (this task outlives the step that started it, so it has no step to
// hand its error to).
void BufferBloatTester(PlozAppRuntime& R, void (*tooManyErrors)());

}  // namespace ploz
