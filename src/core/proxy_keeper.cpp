/*
 * Borrows the system proxy setting and gives it back. enable() captures the user's setting once,
 * disable() restores it, and recover() does the same for a copy passed in, each holding the mutex
 * throughout.
 */
#include "proxy_keeper.hpp"

namespace tavrisol {

Expected<void, std::string> ProxyKeeper::enable() {
  std::lock_guard hold(mutex_);
  platform::SystemProxy& proxy = *platform_->proxy;
  if (!switched_) {
    auto current = proxy.read_current();
    if (!current) return unexpected(current.error().text());
    // Set before the switch itself, so a retry after a failed enable does not read again and save
    // a half-made change as the user's setting.
    switched_ = true;
    if (!platform::is_our_proxy(*current)) {
      saved_ = std::move(*current);
      tell(saved_);
    }
  }
  return platform::as_text(proxy.enable());
}

Expected<void, std::string> ProxyKeeper::disable() {
  std::lock_guard hold(mutex_);
  platform::SystemProxy& proxy = *platform_->proxy;
  if (saved_) {
    if (auto restored = proxy.restore(*saved_); !restored) return platform::as_text(restored);
    saved_.reset();
    switched_ = false;
    tell(std::nullopt);
    return {};
  }
  switched_ = false;
  // Unreadable: switched off, as before there was a saved copy.
  if (auto current = proxy.read_current(); current && !platform::is_our_proxy(*current)) return {};
  return platform::as_text(proxy.disable());
}

Expected<void, std::string> ProxyKeeper::recover(const platform::ProxySnapshot& left) {
  std::lock_guard hold(mutex_);
  platform::SystemProxy& proxy = *platform_->proxy;
  auto current = proxy.read_current();
  // A setting that cannot be read is treated as ours: the old copy is written back, not dropped.
  if (!current || platform::is_our_proxy(*current)) {
    if (auto restored = proxy.restore(left); !restored) return platform::as_text(restored);
  }
  tell(std::nullopt);
  return {};
}

std::optional<platform::ProxySnapshot> ProxyKeeper::saved() const {
  std::lock_guard hold(mutex_);
  return saved_;
}

}  // namespace tavrisol
