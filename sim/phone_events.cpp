// Updates pushed on request of the control listener: messages, conversation changes, typing, alerts, settings.
#include <fmt/format.h>

#include "base/uuid.h"
#include "phone.h"

namespace sim {
namespace {

struct Built {
  events::UpdateEvents update;
  std::string error;
};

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
  } else if (kind == "conversation") {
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
    auto* typing = out.update.mutable_typingevent()->mutable_data();
    typing->set_conversationid(convID);
    typing->mutable_user()->set_number(spec.value("number", std::string()));
    typing->set_type(spec.value("typing", true) ? events::STARTED_TYPING : events::STOPPED_TYPING);
  } else if (kind == "alert") {
    int type = spec.value("alert_type", 0);
    if (!events::AlertType_IsValid(type)) {
      out.error = "unknown alert_type";
    } else {
      out.update.mutable_useralertevent()->set_alerttype(static_cast<events::AlertType>(type));
    }
  } else if (kind == "settings") {
    auto* settings = out.update.mutable_settingsevent();
    auto* sim = settings->add_simcards();
    sim->mutable_simdata()->mutable_simpayload()->set_two(2);
    sim->mutable_simdata()->mutable_simpayload()->set_simnumber(1);
    sim->mutable_simdata()->set_formattedphonenumber(store.SelfNumber());
    settings->set_bugleversion(spec.value("bugle_version", std::string("sim")));
  } else if (kind == "presence") {
    out.update.mutable_browserpresencecheckevent();
  } else if (kind == "account_change") {
    out.update.mutable_accountchange()->set_account(spec.value("account", std::string()));
    out.update.mutable_accountchange()->set_enabled(spec.value("enabled", true));
  } else {
    out.error = "kind must be message, conversation, typing, alert, settings, presence or account_change";
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> Phone::PushEvent(const nlohmann::json& spec) {
  std::vector<Session> targets;
  Built built;
  try {
    targets = Targets(spec.value("session", std::string()));
    if (targets.empty()) return base::Fail(base::Error::New("no such session"));
    built = Build(store_, spec);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(fmt::format("bad event: {}", e.what())));
  }
  if (!built.error.empty()) return base::Fail(base::Error::New(built.error));
  std::vector<std::string> ids;
  for (const auto& session : targets) {
    std::string id = base::UUID::NewRandom().String();
    if (auto st = SendUpdate(session, built.update, true, id); !st) return base::Fail(st.error());
    ids.push_back(id);
  }
  return ids;
}

}  // namespace sim
