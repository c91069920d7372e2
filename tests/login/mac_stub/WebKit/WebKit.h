// A stand-in for the WebKit framework's headers, so the macOS sign-in backend can be compiled for
// syntax against GNUstep's AppKit on Linux. Written from the framework's public API documentation;
// it declares only what the backend uses, with the documented names, types and ownership.
// Departures from the framework's own headers are marked "Departs:".
//
// Departs: no nullability annotations (NS_ASSUME_NONNULL_BEGIN, nullable), availability macros
// (API_AVAILABLE), WK_EXTERN, the main-actor annotations or protocol conformances such as NSCopying
// and NSSecureCoding, none of which change how the backend's calls are written or checked here.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

@class WKWebView;

@interface WKNavigation : NSObject
@end

@interface WKHTTPCookieStore : NSObject
// The completion handler is called on the main thread.
- (void)getAllCookies:(void (^)(NSArray<NSHTTPCookie*>* cookies))completionHandler;
@end

@interface WKWebsiteDataStore : NSObject
+ (WKWebsiteDataStore*)nonPersistentDataStore;
@property(nonatomic, readonly) WKHTTPCookieStore* httpCookieStore;
@end

@interface WKWebViewConfiguration : NSObject
@property(nonatomic, strong) WKWebsiteDataStore* websiteDataStore;
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation;
@end

@interface WKWebView : NSView
// Departs: the frame is a CGRect, which GNUstep does not have; on macOS NSRect is the same type.
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
// A copy of the configuration the view was created with.
@property(nonatomic, readonly, copy) WKWebViewConfiguration* configuration;
// Held weakly.
@property(nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
@property(nonatomic, copy) NSString* customUserAgent;
@property(nonatomic, readonly, copy) NSURL* URL;
- (WKNavigation*)loadRequest:(NSURLRequest*)request;
@end
