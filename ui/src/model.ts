// The records the interface works with, as the account service describes them. Every
// part of the interface takes its types from here, so no module needs another's
// implementation for a type (the service client and the store, in particular).

export interface User {
  username: string;
  email: string;
  sub_token: string;
}

export interface Server {
  id: number | string;
  name: string;
  country: string;
  city: string;
  flag_emoji: string;
  protocol: string;
  is_premium: boolean;
  current_users: number;
  max_users: number;
  load_percent: number;
}

export interface Plan {
  id: number | string;
  name: string;
  price_rub: number;
  max_devices: number;
  duration_days: number;
  daily_traffic_limit_gb: number | null;
}

export interface Subscription {
  expires_at: string;
  is_active?: boolean;
  plan: {
    id: number | string;
    name: string;
    max_devices: number;
    daily_traffic_limit_gb: number | null;
  };
}

/** The two ways to pay for a plan the service offers: by card, or in crypto. */
export type PaymentMethod = 'pally' | 'cryptobot';
