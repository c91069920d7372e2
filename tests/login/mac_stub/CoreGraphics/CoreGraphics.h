// A stand-in for the one CoreGraphics call the macOS sign-in backend makes, for its syntax check
// against GNUstep on Linux. Written from the framework's public API documentation.
//
// Departs: CFDictionaryRef, CFTypeRef and CFRelease belong to CoreFoundation, which GNUstep's base
// library does not provide as such; they are declared here with the documented types.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;
typedef const struct __CFDictionary* CFDictionaryRef;

void CFRelease(CFTypeRef cf);

// The current window-server session's attributes, or NULL when the caller runs outside a graphical
// login session or the window server is not running. The caller releases the result.
CFDictionaryRef CGSessionCopyCurrentDictionary(void);

#ifdef __cplusplus
}
#endif
