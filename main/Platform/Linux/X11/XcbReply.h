#pragma once
// The one owner of XCB replies, for the tool's connection and the addon's alike.
#include <cstdlib>
#include <utility>

namespace clipvane::platform::linux_impl {

// A reply from XCB that frees itself. It takes the reply as XCB returns it (typed) or
// as a connection's generic wait hands it over (void*).
template <class T>
struct XcbReply {
  T* p = nullptr;
  explicit XcbReply(T* reply = nullptr) : p(reply) {}
  explicit XcbReply(void* reply) : p(static_cast<T*>(reply)) {}
  ~XcbReply() { std::free(p); }
  XcbReply(const XcbReply&) = delete;
  XcbReply& operator=(const XcbReply&) = delete;
  XcbReply(XcbReply&& o) noexcept : p(o.p) { o.p = nullptr; }
  XcbReply& operator=(XcbReply&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace clipvane::platform::linux_impl
