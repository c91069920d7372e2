// AppKit declarations the macOS sign-in backend uses that GNUstep's AppKit lacks, declared as
// Apple's AppKit documents them. Included before everything else by the backend's syntax check.
#pragma once

#import <AppKit/AppKit.h>

// Departs from GNUstep (not from Apple): macOS 10.12 renamed the modifier masks; GNUstep has only
// the old names.
static const NSUInteger NSEventModifierFlagShift = NSShiftKeyMask;
static const NSUInteger NSEventModifierFlagCommand = NSCommandKeyMask;
typedef NSUInteger NSEventModifierFlags;

// Departs from GNUstep: it has the policy's type (NSRunningApplication.h) but not the setter, which
// macOS has had since 10.6.
@interface NSApplication (BrindlexActivationPolicy)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end
