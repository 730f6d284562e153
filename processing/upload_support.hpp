#pragma once
// What the two upload routes need around a long upload: a guard that keeps
// the machine from falling asleep for inactivity while audio is being sent,
// and the "upload-progress" event that tells every window how far an upload
// has come.
//
// The guard takes its lock from a `SleepInhibitors` source. The application's
// source is logind on the system bus (an "idle:sleep" inhibitor held as an
// open descriptor); without a bus or without logind there is simply no lock.
// Tests install a fake source.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace processing::upload_support {

// A source of "stay awake" locks, identified by a number; 0 means none.
class SleepInhibitors {
 public:
  virtual ~SleepInhibitors() = default;
  // A new lock's identifier, or 0 when none could be taken.
  virtual std::uint32_t acquire() = 0;
  virtual void release(std::uint32_t id) = 0;
};

// logind's Inhibit("idle:sleep", …, "block") on the system bus (or on the bus
// at `bus_address` when given). Never fails towards its caller.
class LogindInhibitors : public SleepInhibitors {
 public:
  explicit LogindInhibitors(std::string bus_address = {});
  ~LogindInhibitors() override;
  std::uint32_t acquire() override;
  void release(std::uint32_t id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The source guards take their locks from (logind unless replaced).
SleepInhibitors& inhibitors();

// Replaces the source for the object's lifetime (tests).
class ScopedInhibitors {
 public:
  explicit ScopedInhibitors(SleepInhibitors& replacement);
  ~ScopedInhibitors();
  ScopedInhibitors(const ScopedInhibitors&) = delete;
  ScopedInhibitors& operator=(const ScopedInhibitors&) = delete;

 private:
  SleepInhibitors* previous_;
};

// Holds one lock from acquisition to the end of its scope.
class SleepGuard {
 public:
  static SleepGuard acquire();
  ~SleepGuard();
  SleepGuard(SleepGuard&& other) noexcept;
  SleepGuard& operator=(SleepGuard&&) = delete;
  SleepGuard(const SleepGuard&) = delete;

  std::uint32_t id() const { return id_; }

 private:
  SleepGuard(SleepInhibitors* source, std::uint32_t id) : source_(source), id_(id) {}
  SleepInhibitors* source_ = nullptr;
  std::uint32_t id_ = 0;
};

// Sends an event to every window.
using EventEmitter = std::function<void(const std::string& event, const base::json::Ordered& payload)>;

// Keeps the first emitter it is given; later calls change nothing.
void init(EventEmitter emitter);

// "upload-progress" {meetingId (or null), sent, total} to every window; does
// nothing before `init`. Emission failures are swallowed.
void emit_progress(const std::optional<std::string>& meeting_id, std::uint32_t sent, std::uint32_t total);

// Replaces the emitter (an empty one included: nothing is sent) for the
// object's lifetime (tests).
class ScopedEmitter {
 public:
  explicit ScopedEmitter(EventEmitter replacement);
  ~ScopedEmitter();
  ScopedEmitter(const ScopedEmitter&) = delete;
  ScopedEmitter& operator=(const ScopedEmitter&) = delete;

 private:
  EventEmitter previous_;
};

}  // namespace processing::upload_support
