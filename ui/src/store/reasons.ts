// Why a connect failed or a tunnel ended, as one sentence for the home screen, from the
// error that came up: the account service's answer, its absence, or the core's own text.
import { ApiError } from '../api';
import type { FailureReason } from './state';
import { t } from '../i18n';

/** The account service could not be reached or could not answer (not a refusal of its own). */
export function serviceUnreachable(err: unknown): boolean {
  if (!(err instanceof ApiError)) return true;
  return err.status === 0 || err.status >= 500;
}

const ENGINE_MISSING = /\b(xray|v2ray|engine)\b.*\bnot found\b/i;

function onLinux(): boolean {
  return typeof navigator !== 'undefined' && /linux/i.test(navigator.userAgent) && !/android/i.test(navigator.userAgent);
}

/** The reason of a failure in the configuration step (the account service). */
export function serviceReason(err: unknown): FailureReason {
  if (err instanceof ApiError && err.status === 403) return { kind: 'subscription', text: err.message };
  if (serviceUnreachable(err)) return { kind: 'service', text: t('service.unreachable') };
  return { kind: 'other', text: (err as Error).message || t('service.unreachable') };
}

/** The reason of a failure the core reported (its error text). */
export function engineReason(text: string): FailureReason {
  if (ENGINE_MISSING.test(text)) {
    const where = t(onLinux() ? 'reason.engineMissingLinux' : 'reason.engineMissingWindows');
    return { kind: 'engine-missing', text: t('reason.engineMissing', { where }), detail: text };
  }
  return { kind: 'engine', text: t('reason.engine', { text }) };
}

/** The reason of a failure to switch the system proxy on (the tunnel is stopped again). */
export function proxyReason(text: string): FailureReason {
  return { kind: 'other', text: t('reason.proxy', { text }) };
}

/** The text of whatever a command or request failed with. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === 'string' ? err : String(err);
}
