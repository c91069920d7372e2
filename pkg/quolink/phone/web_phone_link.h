// WebPhoneLink: the PhoneLink of a real session, on the web-client request layer: envelopes and
// acknowledgements go to the origin the session's cookies pick.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/auth_data.h"
#include "quolink/session/settings.h"
#include "quolink/web/web_requests.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

class WebPhoneLink final : public PhoneLink {
 public:
  // `requests` outlives the link; `origins` were resolved when the client was built.
  WebPhoneLink(WebRequests& requests, std::shared_ptr<const AuthData> auth, APIOrigins origins)
      : requests_(requests), auth_(std::move(auth)), origins_(std::move(origins)) {}

  base::Status postMessage(const base::Context& ctx, const rpc::OutgoingRPCMessage& envelope) override;
  base::Status postAcks(const std::vector<std::string>& ids) override;
  bool hasCookies() const override;

 private:
  const std::string& origin() const;

  WebRequests& requests_;
  std::shared_ptr<const AuthData> auth_;
  const APIOrigins origins_;
};

}  // namespace quolink
