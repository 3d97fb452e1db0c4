// libFuzzer's set-up hook, shared by every target.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantrel::fuzz::init();
  return 0;
}
