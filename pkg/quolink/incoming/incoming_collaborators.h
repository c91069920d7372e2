// What incoming handling hands on besides answers and acknowledgements (AnswerSink): pair events to
// the pairing parts, signs of life to the phone watch, and the phone's browser-presence check.
#pragma once

#include <string_view>

#include "quolink/incoming/incoming_message.h"

namespace quolink {

// QR-code pairing's side of the stream: its pair events.
class PairingEvents {
 public:
  virtual ~PairingEvents() = default;
  virtual void handlePairingEvent(const IncomingRPCMessage& msg) = 0;
};

// Google-account pairing's side of the stream: its pairing events.
class GaiaPairingEvents {
 public:
  virtual ~GaiaPairingEvents() = default;
  virtual void handleGaiaPairingEvent(const IncomingRPCMessage& msg) = 0;
};

// Signs of life from the phone, for the phone watch.
class PhoneActivity {
 public:
  virtual ~PhoneActivity() = default;
  // The phone sent something other than an answered ping: a data event, the answer to a request.
  virtual void onPhoneActivity(std::string_view source) = 0;
  // An update arrived: the data-receive check moves a full interval ahead.
  virtual void bumpDataReceiveCheck() = 0;
};

// Answers the phone's browser-presence check.
class BrowserPresence {
 public:
  virtual ~BrowserPresence() = default;
  // Must not block (it is called on the stream reader's task): the answer goes out on a task of its
  // own.
  virtual void ackBrowserPresence() = 0;
};

}  // namespace quolink
