import { accountClient } from './api';
import { useAppStore } from './store';
import { readUser } from './store/checks';

/** Signs out: the token goes, the sign-in screen shows; a running tunnel stays. */
export function signOut(): void {
  accountClient.clearToken();
  useAppStore.getState().setUser(null);
}

/** The user record of "/auth/me", or a failure when the answer is not one. */
export function checkedUser(answer: unknown) {
  const user = readUser(answer);
  if (!user) throw new Error('Сервер вернул неверные данные');
  return user;
}
