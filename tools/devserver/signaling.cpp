#include "signaling.h"

#include <algorithm>
#include <set>

#include "json_scan.h"

namespace palomir::devserver {

namespace {

struct Fields {
  std::optional<std::string_view> type, role, code, payload, request;
};

// Reads a member's raw text as a JSON string; nullopt for any other value.
std::optional<std::string> as_string(std::optional<std::string_view> raw) {
  if (!raw || raw->empty() || raw->front() != '"') return std::nullopt;
  try {
    return Json::parse(*raw).get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Hub::Hub(RandomSource& random, IceServers ice_servers, HubLimits limits, SharedState* shared)
    : random_(random),
      ice_servers_(std::move(ice_servers)),
      limits_(limits),
      local_(shared ? nullptr : std::make_unique<LocalState>(limits.guesses)),
      shared_(shared ? shared : local_.get()) {}

void Hub::send(Actions& out, ConnId to, std::string text) {
  out.push_back({Action::Kind::Send, to, std::move(text), 0});
}

void Hub::send_type(Actions& out, ConnId to, const char* type) {
  send(out, to, dump(Json{{"type", type}}));
}

void Hub::send_error(Actions& out, ConnId to, std::string message) {
  send(out, to, dump(Json{{"type", "error"}, {"message", std::move(message)}}));
}

void Hub::opened(ConnId id, Millis now, std::string_view source) {
  now_ = std::max(now_, now);
  Conn conn{.role = Role::None,
            .code = {},
            .limiter = RateLimiter(limits_.rate_max, limits_.rate_window),
            .last_activity = now,
            .source = source_key(source),
            .remote = {}};
  conns_.insert_or_assign(id, std::move(conn));
}

Actions Hub::binary(ConnId id, Millis now) {
  Actions out;
  auto it = conns_.find(id);
  if (it == conns_.end()) return out;
  Conn& conn = it->second;
  now_ = std::max(now_, now);
  if (!conn.limiter.allow(now)) return out;
  send_error(out, id, texts::kBinary);
  return out;
}

Actions Hub::text(ConnId id, std::string_view message, Millis now) {
  Actions out;
  auto it = conns_.find(id);
  if (it == conns_.end()) return out;
  Conn& conn = it->second;
  now_ = std::max(now_, now);
  // Every arriving message counts, also one that proves invalid; only one
  // the protocol acts on keeps the connection or its session alive.
  if (!conn.limiter.allow(now)) {
    if (conn.rate_error_at < 0 || now - conn.rate_error_at >= limits_.rate_window) {
      conn.rate_error_at = now;
      send_error(out, id, texts::kRate);
    }
    return out;
  }
  if (message.size() > limits_.max_message_bytes) {
    send_error(out, id, texts::kTooBig);
    return out;
  }
  return dispatch(id, conn, message, now);
}

Actions Hub::dispatch(ConnId id, Conn& conn, std::string_view message, Millis now) {
  Actions out;
  auto members = scan_object(message, limits_.max_depth);
  if (!members) {
    const auto first = message.find_first_not_of(" \t\r\n");
    const bool object = first != std::string_view::npos && message[first] == '{';
    send_error(out, id, !object && Json::accept(message) ? texts::kNotObject : texts::kMalformed);
    return out;
  }
  // The scanner only finds the members; the full grammar (numbers, escapes,
  // UTF-8) is checked here, without building a tree.
  if (!Json::accept(message)) {
    send_error(out, id, texts::kMalformed);
    return out;
  }
  Fields fields;
  std::set<std::string_view> seen;
  for (const RawMember& member : *members) {
    if (!seen.insert(member.key).second) {
      send_error(out, id, texts::kDuplicate);
      return out;
    }
    if (member.key == "type") fields.type = member.value;
    else if (member.key == "role") fields.role = member.value;
    else if (member.key == "code") fields.code = member.value;
    else if (member.key == "payload") fields.payload = member.value;
    else if (member.key == "requestId") fields.request = member.value;
  }
  const auto type = as_string(fields.type);
  if (!type) {
    send_error(out, id, texts::kNoType);
    return out;
  }

  if (!conn.remote.empty()) {
    // Another instance holds this connection's session and answers it; a
    // new hello leaves that session and is handled here afresh.
    if (*type != "hello") {
      conn.last_activity = now;
      out.push_back({Action::Kind::Route, id, std::string(message), 0, conn.remote});
      return out;
    }
    out.push_back({Action::Kind::Unroute, id, {}, 0, conn.remote});
    conn.remote.clear();
    conn.code.clear();
  }

  if (*type == "hello") {
    conn.last_activity = now;
    const auto role = as_string(fields.role);
    if (role == "agent") {
      hello_agent(id, conn, now, out);
    } else if (role == "viewer") {
      Json code;
      if (auto text = as_string(fields.code)) code = *text;
      hello_viewer(id, conn, code, now, out);
    } else {
      send_error(out, id, texts::kBadRole);
    }
    return out;
  }
  if (conn.role == Role::None) {
    send_error(out, id, texts::kNoHello);
    return out;
  }

  Session* session = nullptr;
  if (auto s = sessions_.find(conn.code); !conn.code.empty() && s != sessions_.end()) {
    session = &s->second;
  }

  if (*type == "signal") {
    conn.last_activity = now;
    if (!fields.payload || fields.payload->front() != '{') {
      send_error(out, id, texts::kBadPayload);
      return out;
    }
    relay_signal(id, conn, *fields.payload, now, out);
    return out;
  }
  if (*type == "leave") {
    conn.last_activity = now;
    if (!session) return out;
    if (conn.role == Role::Agent) {
      end_session(std::string(conn.code), out);
    } else {
      detach_viewer(*session, true, out);
    }
    return out;
  }
  if (*type == "peer_lost") {
    if (conn.role != Role::Agent) {
      send_error(out, id, texts::kNotForRole + *type);
      return out;
    }
    peer_lost(session, fields.request, out);
    return out;
  }
  if (*type == "approve" || *type == "reject") {
    conn.last_activity = now;
    if (conn.role != Role::Agent) {
      send_error(out, id, texts::kNotForRole + *type);
      return out;
    }
    answer(id, session, *type == "approve", fields.request, now, out);
    return out;
  }
  send_error(out, id, texts::kUnknownType + type->substr(0, 64));
  return out;
}

void Hub::answer(ConnId id, Session* session, bool approve, std::optional<std::string_view> request,
                 Millis now, Actions& out) {
  // A viewer that left meanwhile makes the customer's answer moot; the agent
  // has been told by "peer_left" and gets no error for the race.
  if (!session || !session->viewer) return;
  // An answer that names a request answers that one only: if another
  // supporter has asked since, the customer has not seen it yet. An answer
  // without an id comes from an agent that does not know them.
  if (request && as_string(request) != session->request) return;
  session->last_activity = now;
  if (!approve) {
    send_type(out, *session->viewer, "reject");
    detach_viewer(*session, false, out);
    return;
  }
  if (session->approved) return;
  session->approved = true;
  send_type(out, *session->viewer, "approve");
  send(out, id, dump(Json{{"type", "peer_ready"}, {"requestId", session->request}}));
}

void Hub::peer_lost(Session* session, std::optional<std::string_view> request, Actions& out) {
  // The agent gave up the approved supporter's path: the share is over for
  // that supporter too, and the code waits for a new join and a new
  // approval. A report naming an older request (that supporter left, another
  // asked meanwhile) changes nothing.
  if (!session || !session->viewer || !session->approved) return;
  if (request && as_string(request) != session->request) return;
  send_type(out, *session->viewer, "share_ended");
  detach_viewer(*session, false, out);
}

void Hub::hello_agent(ConnId id, Conn& conn, Millis now, Actions& out) {
  if (conn.role == Role::Viewer) {
    send_error(out, id, texts::kRoleChange);
    return;
  }
  // One live session per connection: a repeated hello is told the code it
  // already has. It is no sign of life, so it does not delay the expiry.
  if (!conn.code.empty() && sessions_.contains(conn.code)) {
    send_created(out, id, conn.code);
    return;
  }
  const auto held = sessions_per_source_.find(conn.source);
  if (held != sessions_per_source_.end() && held->second >= limits_.max_sessions_per_source) {
    send_error(out, id,
               texts::kSourceFullHead + std::to_string(limits_.max_sessions_per_source) + texts::kSourceFullTail);
    return;
  }
  if (sessions_.size() >= limits_.max_sessions) {
    send_error(out, id, texts::kFull);
    return;
  }
  forget_retired(now);
  bool unreachable = false;
  auto code = issue_code(random_, [this, &unreachable](const std::string& c) {
    if (sessions_.contains(c) || retired_.contains(c)) return true;
    // Claimed last, so a code is taken only when it is sure to be used.
    const Result<bool> claimed = shared_->claim_code(c);
    unreachable |= !claimed;
    return !claimed || !*claimed;
  });
  if (unreachable) {
    send_error(out, id, texts::kFull);
    return;
  }
  if (!code) {
    send_error(out, id, code.error());
    return;
  }
  conn.role = Role::Agent;
  conn.code = *code;
  Session session;
  session.agent = id;
  session.last_activity = now;
  session.agent_source = conn.source;
  sessions_.emplace(*code, session);
  ++sessions_per_source_[conn.source];
  send_created(out, id, *code);
}

void Hub::send_created(Actions& out, ConnId to, const std::string& code) {
  Json created;
  created["type"] = "created";
  created["code"] = code;
  created["iceServers"] = ice_servers_.list("agent");
  send(out, to, dump(created));
}

void Hub::hello_viewer(ConnId id, Conn& conn, const Json& code_value, Millis now, Actions& out) {
  if (conn.role == Role::Agent) {
    send_error(out, id, texts::kRoleChange);
    return;
  }
  if (!code_value.is_string() || !is_code(code_value.get_ref<const std::string&>())) {
    send_error(out, id, texts::kBadCode);
    return;
  }
  const std::string code = code_value.get<std::string>();
  // Joining again means leaving the previous session first.
  if (!conn.code.empty()) {
    if (auto s = sessions_.find(conn.code); s != sessions_.end()) detach_viewer(s->second, true, out);
    conn.code.clear();
  }
  // Refused before the code is looked at, so a waiting source learns nothing.
  const Result<Millis> wait = shared_->guess_wait(conn.source, now);
  if (!wait) {
    send_error(out, id, texts::kUnavailable);
    return;
  }
  if (*wait > 0) {
    send_error(out, id, texts::kWaitHead + std::to_string((*wait + 999) / 1000) + texts::kWaitTail);
    return;
  }
  auto s = sessions_.find(code);
  if (s == sessions_.end()) {
    // Another instance may hold it: that one decides, with the same limits.
    const auto owner = shared_->owner_of(code);
    if (!owner) {
      send_error(out, id, texts::kUnavailable);
      return;
    }
    if (*owner) {
      conn.role = Role::Viewer;
      conn.code = code;
      conn.remote = **owner;
      out.push_back({Action::Kind::Route, id, dump(Json{{"type", "hello"}, {"role", "viewer"}, {"code", code}}), 0,
                     conn.remote});
      return;
    }
  }
  // A code that a supporter has joined with is unknown to everyone else.
  if (s == sessions_.end() || (s->second.joined_from && *s->second.joined_from != conn.source)) {
    wrong_code(id, conn, now, out);
    return;
  }
  Session& session = s->second;
  if (session.viewer) {
    send_error(out, id, texts::kBusy);
    return;
  }
  conn.role = Role::Viewer;
  conn.code = code;
  session.viewer = id;
  session.approved = false;
  session.last_activity = now;
  if (!session.joined_from) session.joined_from = conn.source;
  session.request = std::to_string(++next_request_);
  Json joined;
  joined["type"] = "joined";
  joined["code"] = code;
  joined["iceServers"] = ice_servers_.list("viewer");
  send(out, id, dump(joined));
  send(out, session.agent, dump(Json{{"type", "join_request"}, {"requestId", session.request}}));
}

void Hub::wrong_code(ConnId id, Conn& conn, Millis now, Actions& out) {
  shared_->guess_miss(conn.source, now);
  if (++conn.failed_joins >= limits_.max_failed_joins) {
    send_error(out, id, texts::kTooManyWrong);
    out.push_back({Action::Kind::Close, id, {}, 1008});
  } else {
    send_error(out, id, texts::kUnknownCode);
  }
}

void Hub::relay_signal(ConnId id, Conn& conn, std::string_view payload, Millis now, Actions& out) {
  auto s = conn.code.empty() ? sessions_.end() : sessions_.find(conn.code);
  // The payload goes on as it came, byte for byte.
  std::string frame = R"({"type":"signal","payload":)";
  frame.append(payload);
  frame.push_back('}');
  if (conn.role == Role::Agent) {
    // Nothing reaches a viewer before the customer approved it; late
    // signals after the viewer left are dropped quietly.
    if (s != sessions_.end() && s->second.viewer && s->second.approved) {
      s->second.last_activity = now;
      send(out, *s->second.viewer, std::move(frame));
    }
    return;
  }
  if (s == sessions_.end()) {
    send_error(out, id, texts::kNotJoined);
    return;
  }
  if (!s->second.approved) {
    send_error(out, id, texts::kNotApproved);
    return;
  }
  s->second.last_activity = now;
  send(out, s->second.agent, std::move(frame));
}

void Hub::detach_viewer(Session& session, bool tell_agent, Actions& out) {
  if (!session.viewer) return;
  if (auto v = conns_.find(*session.viewer); v != conns_.end()) v->second.code.clear();
  session.viewer.reset();
  session.request.clear();
  session.approved = false;
  // Waiting again: the idle time counts from here.
  session.last_activity = now_;
  if (tell_agent) send_type(out, session.agent, "peer_left");
}

void Hub::end_session(const std::string& code, Actions& out) {
  auto s = sessions_.find(code);
  if (s == sessions_.end()) return;
  if (s->second.viewer) {
    send_type(out, *s->second.viewer, "ended");
    if (auto v = conns_.find(*s->second.viewer); v != conns_.end()) v->second.code.clear();
  }
  if (auto a = conns_.find(s->second.agent); a != conns_.end()) a->second.code.clear();
  if (auto held = sessions_per_source_.find(s->second.agent_source); held != sessions_per_source_.end()) {
    if (--held->second == 0) sessions_per_source_.erase(held);
  }
  retire_code(code);
  shared_->retire_code(code);
  sessions_.erase(s);
}

void Hub::retire_code(const std::string& code) {
  if (limits_.max_retired_codes == 0) return;
  if (retired_order_.size() >= limits_.max_retired_codes) {
    retired_.erase(retired_order_.front().second);
    retired_order_.pop_front();
  }
  retired_order_.emplace_back(now_, code);
  retired_.insert(code);
}

void Hub::forget_retired(Millis now) {
  while (!retired_order_.empty() && now - retired_order_.front().first >= limits_.retired_code_memory) {
    retired_.erase(retired_order_.front().second);
    retired_order_.pop_front();
  }
}

Actions Hub::closed(ConnId id) {
  Actions out;
  auto it = conns_.find(id);
  if (it == conns_.end()) return out;
  Conn& conn = it->second;
  if (!conn.remote.empty()) {
    out.push_back({Action::Kind::Unroute, id, {}, 0, conn.remote});
  } else if (!conn.code.empty()) {
    if (auto s = sessions_.find(conn.code); s != sessions_.end()) {
      if (conn.role == Role::Agent) {
        end_session(std::string(conn.code), out);
      } else {
        detach_viewer(s->second, true, out);
      }
    }
  }
  conns_.erase(id);
  return out;
}

Actions Hub::tick(Millis now) {
  Actions out;
  now_ = std::max(now_, now);
  shared_->prune(now);
  forget_retired(now);
  std::vector<std::string> expired;
  for (auto& [code, session] : sessions_) {
    // A session whose peers are connected stays, and its idle time starts
    // only when it goes back to waiting; one that waits for a supporter or
    // for the customer's answer expires when nothing happens.
    if (session.approved) {
      session.last_activity = now;
    } else if (now - session.last_activity >= limits_.idle_timeout) {
      expired.push_back(code);
    }
  }
  for (const std::string& code : expired) {
    const Session session = sessions_.at(code);
    send_type(out, session.agent, "ended");
    end_session(code, out);
    out.push_back({Action::Kind::Close, session.agent, {}, 1000});
    if (session.viewer) out.push_back({Action::Kind::Close, *session.viewer, {}, 1000});
  }
  for (const auto& [id, conn] : conns_) {
    if (conn.code.empty() && now - conn.last_activity >= limits_.idle_timeout) {
      bool closing = false;
      for (const Action& a : out) closing |= a.kind == Action::Kind::Close && a.to == id;
      if (!closing) out.push_back({Action::Kind::Close, id, {}, 1000});
    }
  }
  return out;
}

Actions Hub::route_lost(const std::string& instance) {
  Actions out;
  for (auto& [id, conn] : conns_) {
    if (conn.remote != instance) continue;
    conn.remote.clear();
    conn.code.clear();
    // 1011: the server cannot go on with this connection's session.
    out.push_back({Action::Kind::Close, id, {}, 1011});
  }
  return out;
}

std::vector<std::string> Hub::live_codes() const {
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  for (const auto& [code, session] : sessions_) out.push_back(code);
  return out;
}

std::vector<std::pair<std::string, Millis>> Hub::retired_codes() const {
  std::vector<std::pair<std::string, Millis>> out;
  for (const auto& [at, code] : retired_order_) {
    const Millis left = limits_.retired_code_memory - (now_ - at);
    if (left > 0 && retired_.contains(code)) out.emplace_back(code, left);
  }
  return out;
}

std::string Hub::route_of(ConnId id) const {
  const auto it = conns_.find(id);
  return it == conns_.end() ? std::string() : it->second.remote;
}

std::vector<std::string> Hub::routed_instances() const {
  std::set<std::string> out;
  for (const auto& [id, conn] : conns_) {
    if (!conn.remote.empty()) out.insert(conn.remote);
  }
  return {out.begin(), out.end()};
}

}  // namespace palomir::devserver
