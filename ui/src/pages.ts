import type { ComponentType } from 'react';
import { CreditCard, Globe, House, Settings, type LucideIcon } from 'lucide-react';
import type { PageId } from './store';
import { HomePage } from './screens/HomePage';
import { ServersPage } from './screens/ServersPage';
import { SubscriptionPage } from './screens/SubscriptionPage';
import { SettingsPage } from './screens/SettingsPage';
import type { MessageKey } from './i18n';

export interface Page {
  /** The sidebar button's tooltip and accessible name (a key of the message catalogue). */
  label: MessageKey;
  icon: LucideIcon;
  Screen: ComponentType;
}

/**
 * The pages of the main layout, in the sidebar's order. A new page gets its id in
 * `PageId` (store/state.ts), which the compiler then asks for here, and its module
 * in screens/.
 */
export const PAGES: Record<PageId, Page> = {
  home: { label: 'nav.home', icon: House, Screen: HomePage },
  servers: { label: 'nav.servers', icon: Globe, Screen: ServersPage },
  subscription: { label: 'nav.subscription', icon: CreditCard, Screen: SubscriptionPage },
  settings: { label: 'nav.settings', icon: Settings, Screen: SettingsPage },
};

export const PAGE_IDS = Object.keys(PAGES) as PageId[];

export function isPageId(value: unknown): value is PageId {
  return PAGE_IDS.includes(value as PageId);
}
