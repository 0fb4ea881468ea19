#include "Protocol/Errors.h"

namespace clipvane {

platform::ErrorInfo describeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::PlatformError& e) {
    return e.info();
  } catch (const CaptureFailure& e) {
    return {"CaptureFailure", 1, e.message()};
  } catch (const ScreenPermissionRequired& e) {
    return {"ScreenPermissionRequired", 1, e.what()};
  } catch (const WindowExclusionUnsupported& e) {
    return {"WindowExclusionUnsupported", 1, e.what()};
  } catch (const DecodingFailure& e) {
    return {"NSCocoaErrorDomain", 4864, e.what()};
  } catch (const std::exception& e) {
    return {"Clipvane", 1, e.what()};
  } catch (...) {
    return {"Clipvane", 1, "未知错误。"};
  }
}

Event errorEvent(std::exception_ptr error) {
  bool permission = false;
  try {
    std::rethrow_exception(error);
  } catch (const WindowExclusionUnsupported& e) {
    return Event{{"type", "error"}, {"code", "WINDOW_EXCLUSION_UNSUPPORTED"}, {"message", e.what()}};
  } catch (const ScreenPermissionRequired&) {
    permission = true;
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
