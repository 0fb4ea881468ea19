#pragma once
// The drop panel's visibility rule, the first step of every "poll".
namespace clipvane::stack {

class StackModule;

// Shows, moves or hides the drop panel from the pointer and the drag pasteboard.
void updateDropPanel(StackModule& module);

}  // namespace clipvane::stack
