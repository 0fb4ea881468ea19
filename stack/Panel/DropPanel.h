#pragma once
// The drop panel: which drags it offers itself for, where it shows, and how its card
// looks. The visibility rule is the first step of every "poll"; the card is drawn by
// the desktop's panel window from the geometry and colours here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stack/Platform/StackDesktop.h"

namespace clipvane::stack {

inline constexpr double kCornerZoneWidth = 240;
inline constexpr double kCornerZoneHeight = 188;

inline constexpr const char* kCaptionReady = "松手加入图片堆";
inline constexpr const char* kCaptionFull = "图片堆已满";
inline constexpr const char* kPlusSign = "＋";

struct StackColour {
  double red, green, blue, alpha;
};
inline constexpr StackColour kCardFill{0.17, 0.18, 0.16, 0.96};
inline constexpr StackColour kCardOutline{1.0, 0.62, 0.29, 0.85};
inline constexpr double kCardOutlineWidth = 1.5;
inline constexpr double kCardCornerRadius = 18;
inline constexpr StackColour kCaptionColour{1, 1, 1, 1};
inline constexpr double kCaptionSize = 14;  // points, medium weight
inline constexpr StackColour kPlusColour{1, 1, 1, 0.8};
inline constexpr double kPlusSize = 30;  // points, light weight

// In view coordinates (origin bottom-left, y up) of a view `width` points wide.
StackRect dropCardRect(double width);
// Where the caption's line box starts (its left end, at the bottom of the line) for
// a caption `captionWidth` wide, and where the plus sign's box starts.
StackPoint dropCaptionOrigin(double viewWidth, double captionWidth);
StackPoint dropPlusOrigin(double viewWidth);

// The pasteboard types a drop can use, in order of preference within each kind.
std::vector<std::string> dropTypes();
bool hasDropContent(const std::vector<std::string>& types);

// The corner zone of a screen: its top-right corner 240 × 188 points.
StackRect cornerZone(const StackRect& screen);

// What the visibility rule reads and changes of the module state.
struct DropPanelState {
  bool enabled = false;
  bool draggingOut = false;
  std::int64_t& idlePasteboardCount;
  std::shared_ptr<StackPanel>& panel;
  // The pasteboard change count of the drag the panel is shown for; empty while it
  // is hidden. Only that drag may drop on it.
  std::optional<std::int64_t>& shownForCount;
};

// Shows, moves or hides the drop panel from the pointer and the drag pasteboard.
// `handler` answers the panel's window when it is created.
void updateDropPanel(DropPanelState state, StackDesktop* desktop, StackDropHandler& handler);

}  // namespace clipvane::stack
