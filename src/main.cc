#include "app/runtime.h"
#include "platform/process.h"

int main() {
  ploz::NewRuntime();
  ploz::ExitProcess(0);
}
