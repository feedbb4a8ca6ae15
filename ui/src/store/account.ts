import type { StateCreator } from 'zustand';
import type { AccountClient } from '../api';
import { openExternal } from '../bridge';
import type { User } from '../model';
import { readPlans, readUser } from './checks';
import type { AccountSlice, AppState } from './state';

const BAD_ANSWER = 'Сервер вернул неверные данные';

/** The user record of "/auth/me", or a failure when the answer is not one. */
function checkedUser(answer: unknown): User {
  const user = readUser(answer);
  if (!user) throw new Error(BAD_ANSWER);
  return user;
}

export function createAccountSlice(account: AccountClient): StateCreator<AppState, [], [], AccountSlice> {
  return (_set, get) => {
    /** The one way into a signed-in state: the account's record and the server list. */
    const openAccount = async () => {
      const [me, servers] = await Promise.all([account.getMe(), account.getServers()]);
      get().setUser(checkedUser(me));
      get().setServers(servers);
    };

    const refreshSubscription = async () => {
      get().setSubscription(await account.getCurrentSubscription());
    };

    return {
      hasToken: () => account.isAuthenticated(),
      signIn: async (email, password) => {
        await account.login(email, password);
        await openAccount();
        get().setCurrentPage('home');
      },
      register: async (email, username, password) => {
        await account.register(email, username, password);
        await openAccount();
        get().setCurrentPage('home');
      },
      resumeSession: async () => {
        try {
          await openAccount();
        } catch (err) {
          console.error('Session check failed:', err);
          account.clearToken();
          return;
        }
        void get().autoConnectOnStart();
      },
      signOut: () => {
        account.clearToken();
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
        if (checked === null) throw new Error(BAD_ANSWER);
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
