#include "Protocol/Errors.h"

namespace clipvane {

platform::ErrorInfo describeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::PlatformError& e) {
    return e.info();
  } catch (const CaptureFailure& e) {
    return e.info();
  } catch (const std::exception& e) {
    return {platform::kUnexpectedErrorDomain, 1, e.what()};
  } catch (...) {
    return {platform::kUnexpectedErrorDomain, 1, "未知错误。"};
  }
}

Event errorEvent(std::exception_ptr error) {
  bool permission = false;
  try {
    std::rethrow_exception(error);
  } catch (const CaptureFailure& e) {
    if (e.kind() == CaptureFailure::Kind::WindowExclusionUnsupported) {
      return Event{{"type", "error"}, {"code", "WINDOW_EXCLUSION_UNSUPPORTED"}, {"message", e.message()}};
    }
    permission = e.permission();
  } catch (const platform::PlatformError& e) {
    permission = e.info().domain == platform::kStreamErrorDomain &&
                 e.info().code == platform::kStreamErrorUserDeclined;
  } catch (...) {
  }
  if (permission) {
    return Event{{"type", "error"}, {"code", "SCREEN_PERMISSION_REQUIRED"},
                 {"message", kScreenPermissionMessage}};
  }
  return Event{{"type", "error"}, {"message", describeError(error).description}};
}

}  // namespace clipvane
