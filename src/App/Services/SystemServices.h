#pragma once
// The system-level switches the popover drives through the application state:
// opening at login and crash reporting. Linux implementations live beside
// this file (LoginItemController, Diagnostics); tests use substitutes.
//
// Main thread only.

#include <string>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class LoginItemControlling {
 public:
  virtual ~LoginItemControlling() = default;
  // Whether the application is registered to open at login, as the system
  // has it now.
  virtual bool isEnabled() const = 0;
  // Registers (true) or unregisters (false). A failure is written to the
  // system log as "Quendrix: login item toggle failed: " and the reason, and
  // returned with the reason.
  virtual Expected<void, std::string> set(bool enabled) = 0;
};

class CrashReporting {
 public:
  virtual ~CrashReporting() = default;
  // True while crash reporting runs.
  virtual bool isEnabled() const = 0;
  // Starts crash reporting when a reporting address was built in; otherwise
  // it stays off. Starting twice starts once.
  virtual void enable() = 0;
  // Stops it when it runs; otherwise nothing.
  virtual void disable() = 0;
};

}  // namespace quendrix
