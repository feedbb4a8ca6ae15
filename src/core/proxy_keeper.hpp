// The one way the core switches the user's system proxy: the user's own setting is saved
// before our first change and put back when we switch off, so a PAC address, auto-detection
// or a company proxy outlives a connection. The proxy commands and the tunnel's connect and
// take-down all go through the one keeper of the core.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/platform_services.hpp"
#include "platform/proxy_snapshot.hpp"

namespace tavrisol {

class ProxyKeeper {
 public:
  using SavedHook = std::function<void(const std::optional<platform::ProxySnapshot>&)>;

  explicit ProxyKeeper(std::shared_ptr<platform::PlatformServices> platform)
      : platform_(std::move(platform)) {}
  ProxyKeeper(const ProxyKeeper&) = delete;
  ProxyKeeper& operator=(const ProxyKeeper&) = delete;

  // Points the system proxy at the engine. The first enable since the last restore reads
  // the user's setting first and keeps it (unless it is already ours: then there is
  // nothing to keep); a read that fails answers its error and changes nothing. An enable
  // that fails half-way keeps the saved copy, so the disable still puts it back.
  Expected<void, std::string> enable();

  // Puts the saved setting back and forgets it. With nothing saved, switches the setting
  // off only when it is our own (one left by an earlier run, or ours when the enable found
  // it so); the user's own setting is never replaced by "off". A restore that fails keeps
  // the saved copy for the next disable.
  Expected<void, std::string> disable();

  // A copy saved by an earlier run that ended without putting it back (the crash journal's):
  // written back when the setting is still our own, dropped when the user has changed it
  // since. saved_changed is told "none" once it is dealt with; on a failure it is kept.
  Expected<void, std::string> recover(const platform::ProxySnapshot& left);

  // The copy kept now.
  std::optional<platform::ProxySnapshot> saved() const;

  // Told whenever the saved copy appears (before the setting is changed, so a crash
  // between the two still finds it) or is cleared (after the setting has been put back, so
  // a crash during the restore still finds it). Set it before the first enable; it runs
  // under the keeper's lock and must not call back into the keeper.
  SavedHook saved_changed;

 private:
  void tell(const std::optional<platform::ProxySnapshot>& saved) const {
    if (saved_changed) saved_changed(saved);
  }

  std::shared_ptr<platform::PlatformServices> platform_;
  // Held for each whole operation: the commands run outside the manager lock, so an
  // enable and a disable may be asked for at once.
  mutable std::mutex mutex_;
  // An enable has run since the last restore (saved_ empty: the setting was ours already).
  bool switched_ = false;
  std::optional<platform::ProxySnapshot> saved_;
};

}  // namespace tavrisol
