// The configuration version and browser details that every registration and request carries.
#pragma once

#include "quoproto/authentication.pb.h"

namespace quolink::quoproto {

// Year 2026, Month 9, Day 2, V1 4, V2 6; in pblite: null,null,2026,9,2,null,4,null,6.
authentication::ConfigVersion MakeConfigVersion();

// The desktop browser identity shown to the phone: browserType OTHER, deviceType TABLET.
authentication::BrowserDetails MakeBrowserDetails();

}  // namespace quolink::quoproto
