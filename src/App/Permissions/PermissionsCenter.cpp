#include "App/Permissions/PermissionsCenter.h"

#include <utility>

namespace quendrix {

namespace {

PermissionStatus accessibilityStatus(const AccessibilityProbe& probe) {
  return probe.keystrokes && probe.accessibilityBus ? PermissionStatus::granted : PermissionStatus::denied;
}

}  // namespace

std::string_view rawValue(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::granted: return "granted";
    case PermissionStatus::denied: return "denied";
    case PermissionStatus::notRequested: return "notRequested";
  }
  return {};
}

std::optional<PermissionStatus> permissionStatusFromRawValue(std::string_view raw) {
  for (auto status : {PermissionStatus::granted, PermissionStatus::denied, PermissionStatus::notRequested}) {
    if (rawValue(status) == raw) return status;
  }
  return std::nullopt;
}

PermissionsCenter::PermissionsCenter(Executor& mainExecutor, std::shared_ptr<PermissionProbes> probes)
    : main_(mainExecutor), probes_(std::move(probes)), queue_("permissions") {}

PermissionsCenter::~PermissionsCenter() = default;

template <class Work, class Then>
void PermissionsCenter::probe(Work work, Then then) {
  ++probesInFlight_;
  auto finish = liveness_.guard([this, then = std::move(then)](auto result) mutable {
    --probesInFlight_;
    then(std::move(result));
  });
  queue_.post([probes = probes_, &main = main_, work = std::move(work), finish = std::move(finish)]() mutable {
    auto result = work(*probes);
    main.post([finish = std::move(finish), result = std::move(result)]() mutable { finish(std::move(result)); });
  });
}

void PermissionsCenter::publishMicrophone(MicrophoneProbe probe) {
  microphone_ = probe.status;
  soundServerReachable_ = probe.soundServerReached;
  observers_.notify();
}

void PermissionsCenter::publishAccessibility(AccessibilityProbe probe) {
  probe_ = probe;
  accessibility_ = accessibilityStatus(probe);
  observers_.notify();
}

void PermissionsCenter::start() {
  if (started_) return;
  started_ = true;
  setApplicationActive(true);
}

void PermissionsCenter::setApplicationActive(bool active) {
  ++pollGeneration_;
  polling_ = active;
  if (!active) return;
  refresh();
  schedulePoll(pollGeneration_);
}

void PermissionsCenter::schedulePoll(unsigned generation) {
  main_.postAfter(pollInterval, liveness_.guard([this, generation] {
    if (!polling_ || generation != pollGeneration_) return;
    // A probe still under way (a sound server slow to answer) is not stacked
    // behind with another.
    if (probesInFlight_ == 0) refresh();
    schedulePoll(generation);
  }));
}

void PermissionsCenter::refresh() {
  probe(
      [](PermissionProbes& probes) { return std::make_pair(probes.probeMicrophone(), probes.probeAccessibility()); },
      [this](std::pair<MicrophoneProbe, AccessibilityProbe> result) {
        publishMicrophone(result.first);
        publishAccessibility(result.second);
      });
}

void PermissionsCenter::ensureMicrophone(std::function<void(PermissionStatus)> done) {
  // There is no consent dialog to show: asking is probing again.
  requestMicrophone(std::move(done));
}

void PermissionsCenter::requestMicrophone(std::function<void(PermissionStatus)> done) {
  probe([](PermissionProbes& probes) { return probes.probeMicrophone(); },
        [this, done = std::move(done)](MicrophoneProbe found) {
          publishMicrophone(found);
          if (done) done(found.status);
        });
}

void PermissionsCenter::ensureAccessibility(std::function<void(PermissionStatus)> done) {
  probe([](PermissionProbes& probes) { return probes.probeAccessibility(); },
        [this, done = std::move(done)](AccessibilityProbe found) mutable {
          if (accessibilityStatus(found) == PermissionStatus::granted) {
            publishAccessibility(found);
            if (done) done(PermissionStatus::granted);
            return;
          }
          requestAccessibility(std::move(done));
        });
}

void PermissionsCenter::requestAccessibility(std::function<void(PermissionStatus)> done) {
  probe(
      [](PermissionProbes& probes) {
        probes.enableAccessibilityBus();
        return probes.probeAccessibility();
      },
      [this, done = std::move(done)](AccessibilityProbe found) {
        publishAccessibility(found);
        if (done) done(accessibility_);
      });
}

void PermissionsCenter::stopProbing() {
  setApplicationActive(false);
  queue_.waitUntilIdle();
}

bool PermissionsCenter::openMicrophoneSettings() { return probes_->openMicrophoneSettings(); }

bool PermissionsCenter::openAccessibilitySettings() { return probes_->openAccessibilitySettings(); }

}  // namespace quendrix
