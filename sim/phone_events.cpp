// Updates pushed on request of the control listener: messages, conversation changes, typing, alerts, settings
// and updates of a kind the client does not know.
#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/uuid.h"
#include "phone.h"

namespace sim {
namespace {

// Turns a JSON description of an event into one protobuf update and pushes it to one session or to
// all of them. PushEvent picks the sessions first, then lets Build make the update, changing the
// store where the kind calls for it, and finally sends that same update to each session under its
// own new id. Rule violations come back as a non-empty error string, while missing or wrongly
// typed JSON fields throw and are caught in PushEvent. The settings update is built in a function
// of its own because the answer to GET_UPDATES needs it too.
struct Built {
  events::UpdateEvents update;
  std::string error;
};

// The message, reaction, deletion and conversation kinds go through the store, so later list
// requests agree with what was pushed. The other kinds leave the store alone. The update counts
// only while error is empty.
Built Build(PhoneStore& store, const nlohmann::json& spec) {
  Built out;
  const std::string kind = spec.value("kind", std::string());
  const std::string convID = spec.value("conversation_id", std::string());
  if (kind == "message") {
    auto msg = store.Receive(convID, spec.value("participant_id", std::string()), spec.value("text", std::string()));
    if (!msg) {
      out.error = "no such conversation or sender";
    } else {
      *out.update.mutable_messageevent()->add_data() = *msg;
    }
  } else if (kind == "messages") {
    // Several messages in one update, each stored as given (fixture format).
    for (const auto& m : spec.at("messages")) {
      auto msg = store.Insert(convID, m);
      if (!msg) {
        // One bad message fails the whole push, since PushEvent sends nothing once error is set.
        out.error = msg.error().message();
        break;
      }
      *out.update.mutable_messageevent()->add_data() = *msg;
    }
  } else if (kind == "reaction") {
    // at() makes message_id and emoji mandatory: leaving one out throws, which PushEvent reports
    // as a bad event. The participant may be left out and is then "me".
    auto msg = store.AddReaction(spec.at("message_id").get<std::string>(),
                                 spec.value("participant_id", std::string("me")), spec.at("emoji").get<std::string>());
    if (!msg) {
      out.error = "no such message";
    } else {
      *out.update.mutable_messageevent()->add_data() = *msg;
    }
  } else if (kind == "deletion") {
    // A deletion reaches the client as a message event carrying the record the store returns, not
    // as an event kind of its own.
    auto msg = store.RemoveAsDeleted(spec.at("message_id").get<std::string>());
    if (!msg) {
      out.error = "no such message";
    } else {
      *out.update.mutable_messageevent()->add_data() = *msg;
    }
  } else if (kind == "conversation") {
    // Without a name the conversation is pushed as it stands. The rename's result is not looked
    // at, because the lookup below reports a missing conversation.
    if (spec.contains("name")) {
      client::UpdateConversationRequest rename;
      rename.set_conversationid(convID);
      rename.set_action(client::RENAME_GROUP);
      rename.mutable_renamedata()->set_name(spec["name"].get<std::string>());
      store.Update(rename);
    }
    auto conv = store.Conversation(convID);
    if (!conv) {
      out.error = "no such conversation";
    } else {
      *out.update.mutable_conversationevent()->add_data() = *conv;
    }
  } else if (kind == "typing") {
    // Nothing here is checked against the store, so typing can be pushed for a conversation or
    // number it does not hold.
    auto* typing = out.update.mutable_typingevent()->mutable_data();
    typing->set_conversationid(convID);
    typing->mutable_user()->set_number(spec.value("number", std::string()));
    typing->set_type(spec.value("typing", true) ? events::STARTED_TYPING : events::STOPPED_TYPING);
  } else if (kind == "alert") {
    int type = spec.value("alert_type", 0);
    // The check comes before the cast, so a number outside the enum gives an error and not an
    // alert the schema cannot name.
    if (!events::AlertType_IsValid(type)) {
      out.error = "unknown alert_type";
    } else {
      out.update.mutable_useralertevent()->set_alerttype(static_cast<events::AlertType>(type));
    }
  } else if (kind == "settings") {
    out.update = SettingsUpdate(store.SelfNumber(), spec.value("bugle_version", std::string("sim")));
  } else if (kind == "presence") {
    // Calling the mutable accessor is enough: it marks the event as present, and it is sent with
    // no content.
    out.update.mutable_browserpresencecheckevent();
  } else if (kind == "account_change") {
    out.update.mutable_accountchange()->set_account(spec.value("account", std::string()));
    out.update.mutable_accountchange()->set_enabled(spec.value("enabled", true));
  } else if (kind == "unknown") {
    // An update of a kind the client's schema does not know: only an unknown field, carrying `text`.
    const int field = spec.value("field", 999);
    // 536870911 is the highest field number protobuf allows, and 19000 to 19999 are reserved for
    // protobuf itself. The default 999 passes, while 15 and 19500 are refused.
    if (field < 16 || field > 536870911 || (field >= 19000 && field <= 19999)) {
      out.error = "field must be a free field number from 16 up";
    } else {
      out.update.GetReflection()
          ->MutableUnknownFields(&out.update)
          ->AddLengthDelimited(field, spec.value("text", std::string()));
    }
  } else {
    out.error =
        "kind must be message, messages, reaction, deletion, conversation, typing, alert, settings, presence, "
        "account_change or unknown";
  }
  return out;
}

}  // namespace

events::UpdateEvents SettingsUpdate(const std::string& selfNumber, const std::string& version) {
  events::UpdateEvents update;
  auto* settings = update.mutable_settingsevent();
  auto* card = settings->add_simcards();
  card->mutable_simdata()->mutable_simpayload()->set_two(2);
  card->mutable_simdata()->mutable_simpayload()->set_simnumber(1);
  card->mutable_simdata()->set_formattedphonenumber(selfNumber);
  card->mutable_simdata()->set_carriername("Sim Carrier");
  settings->set_bugleversion(version);
  return update;
}

base::Result<std::vector<std::string>> Phone::PushEvent(const nlohmann::json& spec) {
  std::vector<Session> targets;
  Built built;
  try {
    // Sessions are looked up before Build runs, so a push to an unknown session fails without
    // touching the store.
    targets = Targets(spec.value("session", std::string()));
    if (targets.empty()) return base::Fail(base::Error::New("no such session"));
    // Built once for all targets: a message pushed to three sessions is stored once and sent three
    // times.
    built = Build(store_, spec);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(fmt::format("bad event: {}", e.what())));
  }
  if (!built.error.empty()) return base::Fail(base::Error::New(built.error));
  std::vector<std::string> ids;
  for (const auto& session : targets) {
    // The id is made here, not left to SendUpdate, so that the caller gets it back and can name it
    // in a later replay.
    std::string id = base::UUID::NewRandom().String();
    // `now` is true, so a pushed event passes by the answer delay and the hold.
    if (auto st = SendUpdate(session, built.update, true, id); !st) return base::Fail(st.error());
    ids.push_back(id);
  }
  return ids;
}

}  // namespace sim
