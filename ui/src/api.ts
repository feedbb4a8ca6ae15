import { API_BASE_URL } from './config';
import type { PaymentMethod, Plan, Server, Subscription, User } from './model';
import { t, translate } from './i18n';

export const TOKEN_KEY = 'vpn_token';

/**
 * Shown when a request cannot be sent at all, instead of the browser's own text ("Failed to
 * fetch"): its Russian text; a failure carries it in the language shown at the time.
 */
export const SERVICE_UNREACHABLE = translate('ru', 'service.unreachable');

/**
 * A failed answer of the account service; `message` is the text screens show. Status 0:
 * the request could not be sent at all (no network, refused, TLS).
 */
export class ApiError extends Error {
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
}

export interface AuthAnswer {
  access_token: string;
  [key: string]: unknown;
}

export interface VPNConfigAnswer {
  config_json: unknown;
  [key: string]: unknown;
}

export interface PaymentAnswer {
  payment_url?: string | null;
  [key: string]: unknown;
}

export interface WireGuardAnswer {
  config: string;
  [key: string]: unknown;
}

export interface PromoAnswer {
  message: string;
  [key: string]: unknown;
}

function textForm(value: unknown): string {
  // Objects read better as JSON than as "[object Object]".
  if (value !== null && typeof value === 'object') {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/** Turns the JSON body of a failed answer into the message shown to the user. */
export function errorMessage(status: number, body: unknown): string {
  const detail =
    body !== null && typeof body === 'object' ? (body as { detail?: unknown }).detail : undefined;
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((item) => {
        const msg =
          item !== null && typeof item === 'object' ? (item as { msg?: unknown }).msg : undefined;
        return msg !== undefined && msg !== null && msg !== '' ? textForm(msg) : textForm(item);
      })
      .join(', ');
  }
  const emptyObject =
    detail !== null && typeof detail === 'object' && Object.keys(detail).length === 0;
  if (detail && !emptyObject) return textForm(detail);
  return `HTTP ${status}`;
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

function pathPart(value: string | number): string {
  return encodeURIComponent(String(value));
}

/** The one client of the account service; holds the access token. */
export class AccountClient {
  token: string | null;
  private readonly baseUrl: string;
  private readonly storage: Storage | null;

  constructor(baseUrl: string = API_BASE_URL, storage: Storage | null = browserStorage()) {
    this.baseUrl = baseUrl;
    this.storage = storage;
    this.token = storage?.getItem(TOKEN_KEY) ?? null;
  }

  setToken(token: string): void {
    this.token = token;
    this.storage?.setItem(TOKEN_KEY, token);
  }

  clearToken(): void {
    this.token = null;
    this.storage?.removeItem(TOKEN_KEY);
  }

  isAuthenticated(): boolean {
    return typeof this.token === 'string' && this.token.length > 0;
  }

  async request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    const init: RequestInit = { method: options.method ?? 'GET', headers };
    if (options.body !== undefined) init.body = JSON.stringify(options.body);

    let response: Response;
    try {
      response = await fetch(this.baseUrl + path, init);
    } catch (err) {
      // No connection, refused, TLS: the browser's own text means nothing to the user.
      console.error('Request failed:', err);
      throw new ApiError(t('service.unreachable'), 0);
    }
    if (response.ok) {
      return (await response.json()) as T;
    }
    let body: unknown;
    try {
      body = await response.json();
    } catch {
      body = { detail: t('service.networkError') };
    }
    throw new ApiError(errorMessage(response.status, body), response.status);
  }

  private storeToken(answer: AuthAnswer): AuthAnswer {
    const token = answer?.access_token;
    if (typeof token !== 'string' || token === '') {
      throw new ApiError(t('service.noToken'), 200);
    }
    this.setToken(token);
    return answer;
  }

  async register(email: string, username: string, password: string): Promise<AuthAnswer> {
    const answer = await this.request<AuthAnswer>('/auth/register', {
      method: 'POST',
      body: { email, username, password },
    });
    return this.storeToken(answer);
  }

  async login(email: string, password: string): Promise<AuthAnswer> {
    const answer = await this.request<AuthAnswer>('/auth/login', {
      method: 'POST',
      body: { email, password },
    });
    return this.storeToken(answer);
  }

  getMe(): Promise<User> {
    return this.request<User>('/auth/me');
  }

  getServers(): Promise<Server[]> {
    return this.request<Server[]>('/servers/');
  }

  getPlans(): Promise<Plan[]> {
    return this.request<Plan[]>('/subscription/plans');
  }

  getCurrentSubscription(): Promise<Subscription | null> {
    return this.request<Subscription | null>('/subscription/current');
  }

  getVPNConfig(serverId: string | number): Promise<VPNConfigAnswer> {
    return this.request<VPNConfigAnswer>(`/config/server/${pathPart(serverId)}`);
  }

  getRouterConfig(id: string | number): Promise<unknown> {
    return this.request(`/config/router/${pathPart(id)}`);
  }

  createPayment(planId: string | number, method: PaymentMethod): Promise<PaymentAnswer> {
    return this.request<PaymentAnswer>('/payment/create', {
      method: 'POST',
      body: { plan_id: planId, method },
    });
  }

  getWireGuardConfig(address: string): Promise<WireGuardAnswer> {
    return this.request<WireGuardAnswer>(`/wireguard/config/${pathPart(address)}`);
  }

  activatePromo(code: string): Promise<PromoAnswer> {
    return this.request<PromoAnswer>('/promo/activate', { method: 'POST', body: { code } });
  }
}

export const accountClient = new AccountClient();
