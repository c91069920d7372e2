// GNUstep's headers include the Objective-C runtime's blocks header when the compiler has blocks.
// Debian builds GNUstep against GCC's runtime, which has no such header; the syntax check of the
// macOS backend compiles with Clang's blocks, so it needs the two declarations the header provides.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void* _Block_copy(const void* block);
void _Block_release(const void* block);

#ifdef __cplusplus
}
#endif
