import type { StateCreator } from 'zustand';
import { ApiError, type AccountClient } from '../api';
import { openExternal } from '../bridge';
import type { User } from '../model';
import { readPlans, readServers, readUser } from './checks';
import { forgetSaved, readSavedAccount, saveAccount } from './saved';
import type { AccountSlice, AppState } from './state';
import { t, translate } from '../i18n';

/** The sign-in screen's note after a sign-out that stopped the VPN (its Russian text). */
export const SIGNED_OUT_DISCONNECTED = translate('ru', 'auth.signedOutDisconnected');

/** The user record of "/auth/me", or a failure when the answer is not one. */
function checkedUser(answer: unknown): User {
  const user = readUser(answer);
  if (!user) throw new Error(t('service.badAnswer'));
  return user;
}

export function createAccountSlice(account: AccountClient): StateCreator<AppState, [], [], AccountSlice> {
  return (set, get) => {
    /**
     * The one way into a signed-in state: the account's record and the server list, both
     * kept for a start-up that cannot reach the service.
     */
    const openAccount = async () => {
      const [me, servers] = await Promise.all([account.getMe(), account.getServers()]);
      const user = checkedUser(me);
      set({ serviceDown: false, signOutNote: null });
      get().setUser(user);
      get().setServers(servers);
      const list = readServers(servers);
      if (list) saveAccount(user, list);
    };


    const refreshSubscription = async () => {
      get().setSubscription(await account.getCurrentSubscription());
    };

    return {
      signOutNote: null,
      serviceDown: false,
      focusRequest: 0,
      hasToken: () => account.isAuthenticated(),
      signIn: async (email, password) => {
        await account.login(email, password);
        await openAccount();
        get().arriveAt('home');
      },
      register: async (email, username, password) => {
        await account.register(email, username, password);
        await openAccount();
        get().arriveAt('home');
      },
      resumeSession: async () => {
        try {
          await openAccount();
        } catch (err) {
          console.error('Session check failed:', err);
          if (err instanceof ApiError && err.status === 401) {
            account.clearToken();
            forgetSaved();
            set({ serviceDown: false });
            return;
          }
          // The service is down or answered nonsense: the token still holds.
          set({ serviceDown: true });
          if (get().user) return;
          const saved = readSavedAccount();
          if (!saved) return;
          get().setUser(saved.user);
          get().setServers(saved.servers);
        }
        void get().autoConnectOnStart();
      },
      signOut: async () => {
        const { status, blocked } = get();
        let note: string | null = null;
        if (status === 'connected' || status === 'connecting' || blocked) {
          await get().disconnect();
          note = t('auth.signedOutDisconnected');
        }
        account.clearToken();
        forgetSaved();
        set({ signOutNote: note, serviceDown: false });
        get().setUser(null);
      },
      reloadServers: async () => {
        try {
          get().setServers(await account.getServers());
        } catch (err) {
          console.error('Server list error:', err);
          get().setServers(null);
        }
      },
      loadPlans: async () => {
        const [plans, current] = await Promise.all([account.getPlans(), account.getCurrentSubscription()]);
        get().setSubscription(current ?? null);
        const checked = readPlans(plans);
        if (checked === null) throw new Error(t('service.badAnswer'));
        return checked;
      },
      refreshSubscription,
      redeemPromo: async (code) => {
        const answer = await account.activatePromo(code);
        return answer?.message ?? '';
      },
      payForPlan: async (planId, method) => {
        const answer = await account.createPayment(planId, method);
        const url = answer?.payment_url;
        if (typeof url === 'string' && url !== '') await openExternal(get().core, url);
        else await refreshSubscription();
      },
      routerConfig: async (address) => {
        const answer = await account.getWireGuardConfig(address);
        return typeof answer?.config === 'string' ? answer.config : '';
      },
    };
  };
}
