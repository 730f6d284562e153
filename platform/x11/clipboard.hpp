#pragma once
// The desktop clipboard (the X11 CLIPBOARD selection) as dictation uses it:
// read everything the current owner offers, put our own content on it, and
// tell whether anyone has written to it since.
//
// X11 keeps no clipboard data of its own: whoever owns the selection serves
// it. So the X11 clipboard here is an owner of its own, with a hidden window
// on a thread of its own, that serves what we last put on the clipboard for as
// long as we remain the owner. When another client takes the selection, what
// we held is dropped at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::clipboard {

// One form of the clipboard's content: the target name ("UTF8_STRING",
// "image/png", ...) with its bytes, plus the property type and format the
// owner delivered them with, so they can be served back unchanged.
struct Entry {
  std::string target;
  std::string data;
  std::string kind;  // property type; empty means the target itself
  int format = 8;    // 8, 16 or 32 bits per unit
};
using Content = std::vector<Entry>;

// The targets under which plain text is offered.
Content text_content(const std::string& utf8);

// Content as bytes and back, for handing it to another process of ours:
// per entry its target, kind, format and data, each length-prefixed.
// `decode_content` rejects anything malformed.
std::string encode_content(const Content& content);
std::optional<Content> decode_content(std::string_view bytes);

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Every form the current owner offers that could be read, in its order;
  // empty when nobody owns the clipboard or nothing could be read. An owner
  // that does not answer costs a few seconds at most.
  virtual Content read_all() = 0;
  // Makes `content` the clipboard's content (an empty list leaves the
  // clipboard empty) and returns the change count that follows this write.
  virtual std::uint64_t write(Content content) = 0;
  // Grows with every write, ours or another client's.
  virtual std::uint64_t change_count() = 0;
  // When we own the clipboard and a clipboard manager runs, asks it to take
  // a copy of our content, waiting at most `wait`; false otherwise.
  virtual bool hand_over(std::chrono::milliseconds wait) = 0;
  // What we serve while we own the clipboard; empty when we do not.
  virtual Content owned_content() = 0;
  // Waits until we no longer own the clipboard (another client took it, or
  // the display went away); false when `timeout` passed first.
  virtual bool wait_lost(std::chrono::milliseconds timeout) = 0;
};

// The X11 clipboard of the display named by DISPLAY; nullptr (with the
// reason in `why`) when there is no display.
std::unique_ptr<Clipboard> x11_clipboard(std::string& why);

}  // namespace platform::clipboard
