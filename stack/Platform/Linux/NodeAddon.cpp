// The addon's entry points and its binding to Node-API. Everything above the script
// values lives in the module core; here arguments become ScriptValues, results become
// script strings or thrown Errors, and "prepare" becomes a promise settled by work on
// the Node-API pool. Node-API symbols resolve from the host process at load time.
#define NAPI_VERSION 8
#include <node_api.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "stack/Import/Prepare.h"
#include "stack/Module/StackModule.h"
#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "stack/Platform/Linux/Drag/X11StackDragging.h"
#include "stack/Platform/Linux/StackLinux.h"
#include "Platform/Linux/ThreadDispatcher.h"
#include "stack/Platform/Linux/UvMainQueue.h"
#include "Platform/PngWriter.h"

namespace clipvane::stack::linux_impl {
namespace {

class NapiValue final : public ScriptValue {
 public:
  NapiValue(napi_env env, napi_value value) : env_(env), value_(value) {}
  std::optional<std::size_t> utf8Length() const override {
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env_, value_, nullptr, 0, &length) != napi_ok) return std::nullopt;
    return length;
  }
  std::string utf8Text() const override {
    auto length = utf8Length();
    if (!length) return {};
    std::string text(*length + 1, '\0');
    std::size_t copied = 0;
    napi_get_value_string_utf8(env_, value_, text.data(), text.size(), &copied);
    text.resize(copied);
    return text;
  }
  std::optional<std::vector<std::uint8_t>> bufferBytes() const override {
    void* data = nullptr;
    std::size_t length = 0;
    if (napi_get_buffer_info(env_, value_, &data, &length) != napi_ok) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + length);
  }

 private:
  napi_env env_;
  napi_value value_;
};

// The arguments of one call, alive for the call.
struct CallArgs {
  std::vector<NapiValue> values;
  ScriptArgs args;

  CallArgs(napi_env env, napi_callback_info info) {
    std::size_t count = 0;
    napi_get_cb_info(env, info, &count, nullptr, nullptr, nullptr);
    std::vector<napi_value> raw(count);
    if (count > 0) napi_get_cb_info(env, info, &count, raw.data(), nullptr, nullptr);
    values.reserve(raw.size());
    for (napi_value value : raw) values.emplace_back(env, value);
    for (const NapiValue& value : values) args.push_back(&value);
  }
};

napi_value answer(napi_env env, const ScriptResult& result) {
  if (result.thrown) {
    napi_throw_error(env, nullptr, result.text.c_str());
    return nullptr;
  }
  napi_value text = nullptr;
  napi_create_string_utf8(env, result.text.data(), result.text.size(), &text);
  return text;
}

// The one module of the process with its platform. It lives until the process ends.
struct Addon {
  // The environment of the host's main thread, the first to load the module: its
  // loop carries the main queue and the X watch.
  napi_env env = nullptr;
  // That environment's loop. Node gives every load of the module a napi_env of its
  // own (a second require after the require cache was cleared), all on this loop.
  uv_loop_s* loop = nullptr;
  std::shared_ptr<platform::Dispatcher> dispatcher;
  std::shared_ptr<UvMainQueue> mainQueue;
  // The addon's own X connection, shared by the desktop, the drop panel and
  // drag-out; null without a usable display.
  std::shared_ptr<StackXConnection> x;
  std::shared_ptr<StackX11Desktop> x11;
  std::unique_ptr<StackModule> module;
  std::once_flag picturesOnce;
};

Addon* theAddon = nullptr;

constexpr const char* kWorkerThreadRefused = "vantrix-stack 只能在宿主的主线程中加载，不能在工作线程中使用。";

// The host's main thread is the process's first thread, whoever loads the module first.
bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }
std::set<uv_loop_s*> hookedLoops;

void stopWatching(Addon& addon) {
  if (addon.x) addon.mainQueue->unwatch();
}

Addon& addonFor(napi_env env) {
  if (theAddon) return *theAddon;
  auto* addon = new Addon;
  addon->env = env;
  addon->dispatcher = platform::linux_impl::makeThreadDispatcher();
  uv_loop_s* loop = nullptr;
  napi_get_uv_event_loop(env, &loop);
  addon->loop = loop;
  addon->mainQueue = UvMainQueue::create(loop, std::make_shared<platform::linux_impl::MonotonicClock>());

  StackPlatform platform;
  platform.dispatcher = addon->dispatcher;
  platform.mainQueue = addon->mainQueue;
  platform.files = makePosixFiles();
  try {
    addon->x = StackXConnection::open(nullptr, addon->mainQueue);
    addon->x11 = std::make_shared<StackX11Desktop>(addon->x);
  } catch (const platform::PlatformError&) {
    // No usable display: the module works on, and drops simply never happen.
    addon->x11.reset();
    addon->x.reset();
  }
  if (addon->x) {
    // Protocol messages are answered on the main thread between polls, whenever the
    // connection has something to read.
    addon->mainQueue->watch(addon->x->fileDescriptor(), [addon] {
      if (!addon->x->processEvents()) addon->mainQueue->async([addon] { stopWatching(*addon); });
    });
    platform.desktop = addon->x11;
    platform.dragging = X11StackDragging::create(addon->x, addon->mainQueue, addon->x11->scale());
  } else {
    platform.desktop = std::make_shared<AbsentDesktop>();
  }
  addon->module = std::make_unique<StackModule>(std::move(platform));
  theAddon = addon;
  // process.exit() ends the process without the environment's clean-up hooks, but
  // through exit(): the drop folders go there too.
  std::atexit([] {
    if (theAddon) theAddon->module->removeDropFolders();
  });
  return *addon;
}

StackModule& moduleFor(napi_env env) { return *addonFor(env).module; }

napi_value configure(napi_env env, napi_callback_info info) {
  CallArgs call(env, info);
  return answer(env, moduleFor(env).configure(call.args));
}

napi_value poll(napi_env env, napi_callback_info info) {
  CallArgs call(env, info);
  return answer(env, moduleFor(env).poll(call.args));
}

// libvips starts with the first picture the module reads, not with the host.
void startPictures(Addon& addon) {
  StackPlatform& platform = addon.module->platform();
  std::call_once(addon.picturesOnce, [&platform] {
    platform.images = platform::linux_impl::makeVipsImageIO();
    platform.png = platform::linux_impl::makePngWriter();
  });
}

napi_value drag(napi_env env, napi_callback_info info) {
  CallArgs call(env, info);
  Addon& addon = addonFor(env);
  startPictures(addon);
  return answer(env, addon.module->drag(call.args));
}

napi_value releaseDrop(napi_env env, napi_callback_info info) {
  CallArgs call(env, info);
  return answer(env, moduleFor(env).releaseDrop(call.args));
}

napi_value closeDrop(napi_env env, napi_callback_info info) {
  CallArgs call(env, info);
  return answer(env, moduleFor(env).closeDrop(call.args));
}

// ---- "prepare"

struct NodePrepareJob {
  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
  PrepareJob job;
  ImportServices services;
};

void prepareExecute(napi_env, void* data) {
  auto* job = static_cast<NodePrepareJob*>(data);
  try {
    prepareWork(job->job, job->services);
  } catch (...) {
    // Nothing may leave a worker of the host's pool; the promise is rejected.
    job->job.errorMessage = kPrepareDamaged;
  }
}

void settle(napi_env env, napi_deferred deferred, const PrepareOutcome& outcome) {
  napi_value text = nullptr;
  napi_create_string_utf8(env, outcome.text.data(), outcome.text.size(), &text);
  if (outcome.resolved) {
    napi_resolve_deferred(env, deferred, text);
  } else {
    napi_value error = nullptr;
    napi_create_error(env, nullptr, text, &error);
    napi_reject_deferred(env, deferred, error);
  }
}

void prepareDone(napi_env env, napi_status status, void* data) {
  std::unique_ptr<NodePrepareJob> job(static_cast<NodePrepareJob*>(data));
  settle(env, job->deferred, prepareOutcome(job->job, status == napi_ok));
  napi_delete_async_work(env, job->work);
}

napi_value prepare(napi_env env, napi_callback_info info) {
  CallArgs call(env, info);
  auto checked = prepareJobFromArguments(call.args);
  if (!checked) return answer(env, ScriptResult::error(kPreparePathInvalid));

  Addon& addon = addonFor(env);
  StackPlatform& platform = addon.module->platform();
  startPictures(addon);

  auto job = std::make_unique<NodePrepareJob>();
  job->job = std::move(*checked);
  job->services = {platform.dispatcher, platform.files.get(), platform.images.get(), platform.png.get()};
  napi_value promise = nullptr;
  if (napi_create_promise(env, &job->deferred, &promise) != napi_ok) return nullptr;
  napi_value name = nullptr;
  napi_create_string_utf8(env, "stack-image-import", NAPI_AUTO_LENGTH, &name);
  if (napi_create_async_work(env, nullptr, name, prepareExecute, prepareDone, job.get(), &job->work) != napi_ok) {
    settle(env, job->deferred, prepareOutcome(job->job, false));
    return promise;
  }
  if (napi_queue_async_work(env, job->work) != napi_ok) {
    settle(env, job->deferred, prepareOutcome(job->job, false));
    napi_delete_async_work(env, job->work);
    return promise;
  }
  job.release();  // the work owns it until prepareDone
  return promise;
}

// ---- clean-up

void closeReceiver(void*) {
  if (theAddon) theAddon->module->closeReceiver();
}

// Runs after closeReceiver (hooks run in reverse order of registration): the handles
// on the environment's loop go with the environment.
void closePlatform(void*) {
  if (!theAddon) return;
  theAddon->mainQueue->shutdown();
}

}  // namespace
}  // namespace clipvane::stack::linux_impl

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace clipvane::stack::linux_impl;
  // Module state belongs to the main thread and lives without locks. A worker thread
  // is refused with a clear error rather than given a way to touch that state from its
  // own thread, or to tear down the main loop's handles when it ends; and it creates
  // nothing, so the main thread's module is the same whether it loads first or later.
  if (!onMainThread()) {
    napi_throw_error(env, nullptr, kWorkerThreadRefused);
    return nullptr;
  }
  uv_loop_s* loop = nullptr;
  napi_get_uv_event_loop(env, &loop);
  if (addonFor(env).loop != loop) return exports;
  // A second load into the same environment must not register its hooks twice.
  const bool firstInEnvironment = hookedLoops.insert(loop).second;
  if (firstInEnvironment) napi_add_env_cleanup_hook(env, closePlatform, nullptr);
  const napi_property_descriptor methods[] = {
      {"configure", nullptr, configure, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"poll", nullptr, poll, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"drag", nullptr, drag, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"prepare", nullptr, prepare, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"releaseDrop", nullptr, releaseDrop, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"close", nullptr, closeDrop, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
  };
  napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods);
  if (firstInEnvironment) napi_add_env_cleanup_hook(env, closeReceiver, nullptr);
  return exports;
}

}  // extern "C"
