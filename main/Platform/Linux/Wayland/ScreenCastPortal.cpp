#include "Platform/Linux/Wayland/ScreenCastPortal.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <functional>

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";

// A method the portal answers at once (the dialogs come later, through Responses).
constexpr double kCallSeconds = 5;
// Reading a property or the permission store: a check that must stay quick.
constexpr double kQuickSeconds = 2;
// CreateSession and SelectSources answer without asking anyone.
constexpr double kResponseSeconds = 5;

constexpr std::uint32_t kMonitorSource = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kCursorMetadata = 4;
constexpr std::uint32_t kPersistUntilRevoked = 2;

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::uint64_t micros(double seconds) { return std::uint64_t(std::max(0.0, seconds) * 1e6); }

struct Message {
  sd_bus_message* m = nullptr;
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { sd_bus_message_unref(m); }
};

struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

// The answer of one Request: its response code and a reference to the message,
// read past the code.
struct Pending {
  bool done = false;
  std::uint32_t code = 2;
  sd_bus_message* results = nullptr;
  ~Pending() { sd_bus_message_unref(results); }
};

int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* p = static_cast<Pending*>(data);
  if (p->done) return 0;
  p->done = true;
  if (sd_bus_message_read(m, "u", &p->code) < 0) p->code = 2;
  p->results = sd_bus_message_ref(m);
  return 0;
}

// A method call sent without waiting: its reply (or the error sd-bus makes of a
// time-out) arrives while the bus is processed.
struct Sent {
  bool done = false;
  sd_bus_message* reply = nullptr;
  sd_bus_slot* slot = nullptr;
  Sent() = default;
  Sent(const Sent&) = delete;
  Sent& operator=(const Sent&) = delete;
  ~Sent() {
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(reply);
  }
};

int onReply(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* sent = static_cast<Sent*>(data);
  sent->done = true;
  sent->reply = sd_bus_message_ref(m);
  return 0;
}

int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
  *static_cast<bool*>(data) = true;
  return 0;
}

// A watched name or table changed: what was known of it is asked again.
int onChanged(sd_bus_message*, void* data, sd_bus_error*) {
  *static_cast<bool*>(data) = true;
  return 0;
}

// Calls `each(key)` for every entry of an a{sv} at the read position; `each` reads
// the variant or returns false to have it skipped.
bool readVardict(sd_bus_message* m, const std::function<bool(const std::string&)>& each) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    if (!each(key ? key : "") && sd_bus_message_skip(m, "v") < 0) return false;
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

bool readPair(sd_bus_message* m, std::optional<std::pair<std::int32_t, std::int32_t>>& into) {
  std::int32_t a = 0, b = 0;
  if (sd_bus_message_read(m, "v", "(ii)", &a, &b) < 0) return false;
  into = std::make_pair(a, b);
  return true;
}

bool readStreams(sd_bus_message* m, std::vector<PortalStream>& out) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    PortalStream s;
    if (sd_bus_message_read(m, "u", &s.nodeId) < 0) return false;
    bool ok = readVardict(m, [&](const std::string& key) {
      if (key == "position") return readPair(m, s.position);
      if (key == "size") return readPair(m, s.size);
      return false;
    });
    if (!ok || sd_bus_message_exit_container(m) < 0) return false;
    out.push_back(s);
  }
  return sd_bus_message_exit_container(m) >= 0 && sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

struct ScreenCastPortal::Bus {
  sd_bus* bus = nullptr;
  std::string sender;  // our unique name as the portal writes it in object paths
  sd_bus_slot* closedSlot = nullptr;
  bool sessionClosed = false;
  // Set while the portal's answer that it is there holds; `portalChanged` once its
  // name changed owner since.
  sd_bus_slot* portalWatch = nullptr;
  bool portalChanged = false;
  // The same for the permission store's answer that it holds `knownToken`.
  sd_bus_slot* storeWatch = nullptr;
  bool storeChanged = false;
  std::string knownToken;
  ~Bus() {
    sd_bus_slot_unref(storeWatch);
    sd_bus_slot_unref(portalWatch);
    sd_bus_slot_unref(closedSlot);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  // Waits until `done` or the bus fails or `seconds` pass.
  bool waitFor(const bool& done, double seconds) {
    const double deadline = monotonic() + seconds;
    while (!done) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      if (done) break;
      double left = deadline - monotonic();
      if (left <= 0) return false;
      if (sd_bus_wait(bus, micros(left)) < 0) return false;
    }
    return true;
  }

  void drain() {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
  }

  int call(sd_bus_message* m, double seconds, Message& reply, Error& error) {
    return sd_bus_call(bus, m, micros(seconds), &error.e, &reply.m);
  }

  // Sends without waiting; false when it could not be sent (then no reply comes).
  bool send(sd_bus_message* m, double seconds, Sent& sent) {
    return sd_bus_call_async(bus, &sent.slot, m, onReply, &sent, micros(seconds)) >= 0;
  }
};

std::unique_ptr<ScreenCastPortal> ScreenCastPortal::connect() {
  auto bus = std::make_unique<Bus>();
  if (sd_bus_open_user(&bus->bus) < 0) {
    bus->bus = nullptr;
    return nullptr;
  }
  // Calls made with the default time-out (adding matches, say) are bounded too.
  sd_bus_set_method_call_timeout(bus->bus, micros(kCallSeconds));
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus->bus, &unique) < 0 || !unique || unique[0] != ':') return nullptr;
  bus->sender = unique + 1;
  for (char& c : bus->sender)
    if (c == '.') c = '_';
  return std::unique_ptr<ScreenCastPortal>(new ScreenCastPortal(std::move(bus)));
}

ScreenCastPortal::ScreenCastPortal(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}

ScreenCastPortal::~ScreenCastPortal() { close(); }

bool ScreenCastPortal::present() {
  // Once the portal answered, it is there until the bus says its name changed hands
  // (it ended, or another started): a worker's every request would otherwise pay a
  // round trip to the portal for the same answer.
  bus_->drain();
  if (bus_->portalWatch && !bus_->portalChanged && sd_bus_is_open(bus_->bus) > 0) return true;
  sd_bus_slot_unref(bus_->portalWatch);
  bus_->portalWatch = nullptr;
  bus_->portalChanged = false;
  // Watched before asking: a change after the answer is then never missed.
  sd_bus_slot* watch = nullptr;
  const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                           kPortal + "'";
  const bool watched = sd_bus_add_match(bus_->bus, &watch, rule.c_str(), onChanged, &bus_->portalChanged) >= 0;
  Message m, reply;
  Error error;
  bool there = false;
  if (sd_bus_message_new_method_call(bus_->bus, &m.m, kPortal, kPortalPath, "org.freedesktop.DBus.Properties",
                                     "Get") >= 0 &&
      sd_bus_message_append(m.m, "ss", kScreenCast, "version") >= 0 &&
      bus_->call(m.m, kQuickSeconds, reply, error) >= 0) {
    std::uint32_t version = 0;
    there = sd_bus_message_read(reply.m, "v", "u", &version) >= 0 && version >= 1;
  }
  if (there && watched) bus_->portalWatch = watch;
  else sd_bus_slot_unref(watch);
  return there;
}

namespace {

bool lookupCall(sd_bus* bus, const std::string& token, Message& m) {
  return sd_bus_message_new_method_call(bus, &m.m, kStore, kStorePath, kStore, "Lookup") >= 0 &&
         sd_bus_message_append(m.m, "ss", "screencast", token.c_str()) >= 0;
}

// The store's answer: known, not known, or empty when there is no store to ask (or
// one that does not answer).
std::optional<bool> lookupAnswer(sd_bus_message* reply) {
  if (!reply) return std::nullopt;
  if (!sd_bus_message_is_method_error(reply, nullptr)) return true;
  if (sd_bus_message_is_method_error(reply, "org.freedesktop.portal.Error.NotFound")) return false;
  return std::nullopt;
}

bool cursorModesCall(sd_bus* bus, Message& m) {
  constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
  return sd_bus_message_new_method_call(bus, &m.m, kPortal, kPortalPath, kProperties, "Get") >= 0 &&
         sd_bus_message_append(m.m, "ss", kScreenCast, "AvailableCursorModes") >= 0;
}

std::optional<std::uint32_t> cursorModesAnswer(sd_bus_message* reply) {
  std::uint32_t modes = 0;
  if (!reply || sd_bus_message_is_method_error(reply, nullptr) ||
      sd_bus_message_read(reply, "v", "u", &modes) < 0)
    return std::nullopt;
  return modes;
}

}  // namespace

std::optional<bool> ScreenCastPortal::tokenKnown(const std::string& token) {
  // Restore data the store answered for stays until the store says its "screencast"
  // table changed (a Start takes the token and stores a new one, the user revoked it).
  bus_->drain();
  if (bus_->storeWatch && !bus_->storeChanged && bus_->knownToken == token && sd_bus_is_open(bus_->bus) > 0)
    return true;
  sd_bus_slot_unref(bus_->storeWatch);
  bus_->storeWatch = nullptr;
  bus_->storeChanged = false;
  bus_->knownToken.clear();
  sd_bus_slot* watch = nullptr;
  const std::string rule = std::string("type='signal',sender='") + kStore + "',path='" + kStorePath +
                           "',interface='" + kStore + "',member='Changed',arg0='screencast'";
  const bool watched = sd_bus_add_match(bus_->bus, &watch, rule.c_str(), onChanged, &bus_->storeChanged) >= 0;
  Message m, reply;
  Error error;
  std::optional<bool> known;
  if (lookupCall(bus_->bus, token, m)) {
    if (bus_->call(m.m, kQuickSeconds, reply, error) >= 0) known = true;
    else if (sd_bus_error_has_name(&error.e, "org.freedesktop.portal.Error.NotFound")) known = false;
    // else: no store, or one that does not answer
  }
  if (known == true && watched) {
    bus_->storeWatch = watch;
    bus_->knownToken = token;
  } else {
    sd_bus_slot_unref(watch);
  }
  return known;
}

ScreenCastPortal::Outcome ScreenCastPortal::start(const std::optional<std::string>& restoreToken, double startSeconds,
                                                  Started& out, bool checkToken) {
  close();
  closed_ = false;
  bus_->sessionClosed = false;
  sd_bus* bus = bus_->bus;
  const std::string stamp = std::to_string(::getpid()) + "_" + std::to_string(++serial_);

  // One portal request: subscribed to its Response at the path the portal will use
  // (from our name and the token), then called with `args` and the options a{sv}
  // (`options` adds to them); its answer waited for.
  using Append = std::function<bool(sd_bus_message*)>;
  auto request = [&](const char* method, double seconds, const Append& args, const Append& options,
                     Pending& pending) -> Outcome {
    const std::string token = std::string("clipvane_") + method + "_" + stamp;
    const std::string path = std::string(kPortalPath) + "/request/" + bus_->sender + "/" + token;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(bus, &slot, nullptr, path.c_str(), kRequest, "Response", onResponse, nullptr,
                                  &pending) < 0)
      return Outcome::Failed;
    Outcome outcome = Outcome::Failed;
    {
      Message m, reply;
      Error error;
      const bool built = sd_bus_message_new_method_call(bus, &m.m, kPortal, kPortalPath, kScreenCast, method) >= 0 &&
                         args(m.m) && sd_bus_message_open_container(m.m, 'a', "{sv}") >= 0 &&
                         sd_bus_message_append(m.m, "{sv}", "handle_token", "s", token.c_str()) >= 0 &&
                         options(m.m) && sd_bus_message_close_container(m.m) >= 0;
      if (built && bus_->call(m.m, kCallSeconds, reply, error) >= 0) {
        if (bus_->waitFor(pending.done, seconds)) {
          outcome = pending.code == 0 ? Outcome::Started : pending.code == 1 ? Outcome::Cancelled : Outcome::Failed;
        } else {
          // Unanswered: a dialog is up. Closing the request takes it down (GNOME 43's
          // back end crashes doing so and is started again by the bus: the store
          // check before a restore keeps this to tokens whose monitors changed).
          outcome = Outcome::TimedOut;
          Message close, closed;
          Error ignored;
          if (sd_bus_message_new_method_call(bus, &close.m, kPortal, path.c_str(), kRequest, "Close") >= 0)
            bus_->call(close.m, kQuickSeconds, closed, ignored);
        }
      }
    }
    sd_bus_slot_unref(slot);
    return outcome;
  };
  const Append nothing = [](sd_bus_message*) { return true; };

  // The session's path, known before it exists, so that its Closed is heard from the
  // first moment.
  const std::string sessionToken = std::string("clipvane_CreateSession_") + stamp;
  const std::string sessionPath = std::string(kPortalPath) + "/session/" + bus_->sender + "/" + sessionToken;
  sd_bus_slot_unref(bus_->closedSlot);
  bus_->closedSlot = nullptr;
  if (sd_bus_match_signal_async(bus, &bus_->closedSlot, nullptr, sessionPath.c_str(), kSession, "Closed", onClosed,
                                nullptr, &bus_->sessionClosed) < 0)
    return Outcome::Failed;

  // What SelectSources needs besides the session, and the store's word on the token,
  // asked at once with CreateSession: each one's answer comes while the others travel.
  Sent modes, lookup;
  {
    Message m;
    if (cursorModesCall(bus, m)) bus_->send(m.m, kQuickSeconds, modes);
  }
  if (checkToken && restoreToken) {
    Message m;
    if (lookupCall(bus, *restoreToken, m)) bus_->send(m.m, kQuickSeconds, lookup);
  }
  // Waits for an answer sent above; sd-bus answers a call that timed out itself.
  auto answered = [&](Sent& sent) {
    if (sent.slot) bus_->waitFor(sent.done, kQuickSeconds);
    return sent.reply;
  };

  Pending created;
  Outcome o = request(
      "CreateSession", kResponseSeconds, nothing,
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str()) >= 0;
      },
      created);
  if (o == Outcome::Started) {
    sessionPath_ = sessionPath;
    readVardict(created.results, [&](const std::string& key) {
      const char* handle = nullptr;
      if (key != "session_handle" || sd_bus_message_read(created.results, "v", "s", &handle) < 0) return false;
      if (handle && *handle) sessionPath_ = handle;
      return true;
    });
  }
  if (lookupAnswer(answered(lookup)) == false) {
    close();
    return Outcome::Forgotten;
  }
  if (o != Outcome::Started) return o == Outcome::TimedOut ? Outcome::Failed : o;

  auto onSession = [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", sessionPath_.c_str()) >= 0; };
  Pending selected;
  o = request(
      "SelectSources", kResponseSeconds, onSession,
      [&](sd_bus_message* m) {
        // One session serves pictures without the pointer and movies with it: the
        // pointer apart from the pixels where offered, else drawn into them.
        auto available = cursorModesAnswer(answered(modes));
        const std::uint32_t mode = !available                       ? 0
                                   : (*available & kCursorMetadata) ? kCursorMetadata
                                   : (*available & kCursorEmbedded) ? kCursorEmbedded
                                                                    : 0;
        return sd_bus_message_append(m, "{sv}", "types", "u", kMonitorSource) >= 0 &&
               sd_bus_message_append(m, "{sv}", "multiple", "b", 1) >= 0 &&
               sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked) >= 0 &&
               (!mode || sd_bus_message_append(m, "{sv}", "cursor_mode", "u", mode) >= 0) &&
               (!restoreToken ||
                sd_bus_message_append(m, "{sv}", "restore_token", "s", restoreToken->c_str()) >= 0);
      },
      selected);
  if (o != Outcome::Started) {
    close();
    return o == Outcome::TimedOut ? Outcome::Failed : o;
  }

  Pending started;
  o = request(
      "Start", startSeconds,
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", sessionPath_.c_str(), "") >= 0; }, nothing,
      started);
  if (o != Outcome::Started) {
    close();
    return o;
  }
  out = Started{};
  bool ok = readVardict(started.results, [&](const std::string& key) {
    if (key == "streams") return readStreams(started.results, out.streams);
    if (key == "restore_token") {
      const char* token = nullptr;
      if (sd_bus_message_read(started.results, "v", "s", &token) < 0) return false;
      out.restoreToken = token ? token : "";
      return true;
    }
    return false;
  });
  if (!ok || out.streams.empty()) {
    close();
    return Outcome::Failed;
  }
  return Outcome::Started;
}

int ScreenCastPortal::openPipeWireRemote() {
  if (!active()) return -1;
  Message m, reply;
  Error error;
  if (sd_bus_message_new_method_call(bus_->bus, &m.m, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote") < 0)
    return -1;
  if (sd_bus_message_append(m.m, "o", sessionPath_.c_str()) < 0 ||
      sd_bus_message_open_container(m.m, 'a', "{sv}") < 0 || sd_bus_message_close_container(m.m) < 0)
    return -1;
  if (bus_->call(m.m, kCallSeconds, reply, error) < 0) return -1;
  int fd = -1;
  if (sd_bus_message_read(reply.m, "h", &fd) < 0 || fd < 0) return -1;
  // The message owns its descriptor.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void ScreenCastPortal::close() {
  if (sessionPath_.empty()) return;
  if (!closed_ && !bus_->sessionClosed) {
    Message m, reply;
    Error error;
    if (sd_bus_message_new_method_call(bus_->bus, &m.m, kPortal, sessionPath_.c_str(), kSession, "Close") >= 0)
      bus_->call(m.m, kQuickSeconds, reply, error);
  }
  sessionPath_.clear();
  closed_ = false;
  sd_bus_slot_unref(bus_->closedSlot);
  bus_->closedSlot = nullptr;
  bus_->sessionClosed = false;
}

bool ScreenCastPortal::closedByDesktop() {
  if (sessionPath_.empty()) return false;
  if (!closed_) {
    if (sd_bus_process(bus_->bus, nullptr) < 0) closed_ = true;
    bus_->drain();
    if (bus_->sessionClosed || sd_bus_is_open(bus_->bus) <= 0) closed_ = true;
  }
  return closed_;
}

}  // namespace clipvane::platform::linux_impl
