#include "proxy_keeper.hpp"

namespace tavrisol {

Expected<void, std::string> ProxyKeeper::enable() {
  std::lock_guard hold(mutex_);
  platform::SystemProxy& proxy = *platform_->proxy;
  if (!switched_) {
    auto current = proxy.save();
    if (!current) return unexpected(current.error());
    switched_ = true;
    if (!platform::is_our_proxy(*current)) {
      saved_ = std::move(*current);
      tell(saved_);
    }
  }
  return proxy.enable();
}

Expected<void, std::string> ProxyKeeper::disable() {
  std::lock_guard hold(mutex_);
  platform::SystemProxy& proxy = *platform_->proxy;
  if (saved_) {
    if (auto restored = proxy.restore(*saved_); !restored) return restored;
    saved_.reset();
    switched_ = false;
    tell(std::nullopt);
    return {};
  }
  switched_ = false;
  // Unreadable: switched off, as before there was a saved copy.
  if (auto current = proxy.save(); current && !platform::is_our_proxy(*current)) return {};
  return proxy.disable();
}

Expected<void, std::string> ProxyKeeper::recover(const platform::ProxySnapshot& left) {
  std::lock_guard hold(mutex_);
  platform::SystemProxy& proxy = *platform_->proxy;
  auto current = proxy.save();
  if (!current || platform::is_our_proxy(*current)) {
    if (auto restored = proxy.restore(left); !restored) return restored;
  }
  tell(std::nullopt);
  return {};
}

std::optional<platform::ProxySnapshot> ProxyKeeper::saved() const {
  std::lock_guard hold(mutex_);
  return saved_;
}

}  // namespace tavrisol
