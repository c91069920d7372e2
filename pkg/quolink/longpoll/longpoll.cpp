// tryReadBody: the receive loop's way of draining a body it gives up on.
#include "quolink/longpoll/longpoll.h"

namespace quolink {

std::string tryReadBody(BodyStream& body) {
  auto all = body.ReadAll();
  body.Close();
  return all ? *all : std::string();
}

}  // namespace quolink
