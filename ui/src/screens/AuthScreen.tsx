import { useState, type FormEvent, type InputHTMLAttributes } from 'react';
import { useAppStore } from '../store';
import logoUrl from '../assets/logo.png';
import './AuthScreen.css';
import { t, useT } from '../i18n';

type Mode = 'login' | 'register';

interface FieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'onChange'> {
  label: string;
  onText: (text: string) => void;
}

/** One labelled input of the form; the label shows in capitals through the style. */
function Field({ label, onText, ...input }: FieldProps) {
  return (
    <label className="input-group">
      <span>{label}</span>
      <input required {...input} onChange={(e) => onText(e.target.value)} />
    </label>
  );
}

function messageOf(err: unknown): string {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return message || t('auth.failed');
}

/** Sign-in and registration: the only screen of the signed-out layout. */
/** Said after a sign-out that had to stop the VPN first. */
function SignOutNote() {
  const note = useAppStore((s) => s.signOutNote);
  return (
    <div className="auth-note" role="status">
      {note}
    </div>
  );
}

export function AuthScreen() {
  const [mode, setMode] = useState<Mode>('login');
  const [email, setEmail] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const tr = useT();

  const isRegister = mode === 'register';

  async function handleSubmit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy) return;
    setError('');
    setBusy(true);
    try {
      const s = useAppStore.getState();
      if (isRegister) await s.register(email, username, password);
      else await s.signIn(email, password);
    } catch (err) {
      console.error('Auth error:', err);
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  }

  function switchMode() {
    setMode(isRegister ? 'login' : 'register');
    setError('');
  }

  return (
    <div className="auth-container">
      <div className="sidebar-logo auth-logo">
        <img src={logoUrl} alt="Tavrisol" />
      </div>
      <h1 className="auth-title">Tavrisol</h1>
      <p className="auth-subtitle">
        {isRegister ? tr('auth.registerSubtitle') : tr('auth.loginSubtitle')}
      </p>
      <SignOutNote />
      <form className="auth-form" onSubmit={handleSubmit}>
        <Field
          label={tr('auth.email')}
          type="email"
          name="email"
          autoComplete="email"
          placeholder="you@example.com"
          value={email}
          onText={setEmail}
        />
        {isRegister && (
          <Field
            label={tr('auth.username')}
            type="text"
            name="username"
            autoComplete="username"
            placeholder="username"
            value={username}
            onText={setUsername}
          />
        )}
        <Field
          label={tr('auth.password')}
          type="password"
          name="password"
          minLength={6}
          autoComplete={isRegister ? 'new-password' : 'current-password'}
          placeholder="••••••••"
          value={password}
          onText={setPassword}
        />
        {error && <div className="error-text">{error}</div>}
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? tr('auth.busy') : isRegister ? tr('auth.register') : tr('auth.login')}
        </button>
        <button type="button" className="btn-link" onClick={switchMode}>
          {isRegister ? tr('auth.toLogin') : tr('auth.toRegister')}
        </button>
      </form>
    </div>
  );
}
