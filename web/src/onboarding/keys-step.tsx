// Setup's first screen: a card per provider to paste and check its key.
import type { ComponentChildren } from 'preact';
import type { Provider } from '../store/keys';
import { Alert } from '../ui';

export const PROVIDERS: { id: Provider; name: string; purpose: string; signup: string }[] = [
  { id: 'soniox', name: 'Soniox', purpose: 'Speech to text', signup: 'https://console.soniox.com/signup' },
  { id: 'cerebras', name: 'Cerebras', purpose: 'Optional: correction and voice actions', signup: 'https://cloud.cerebras.ai' },
];

export interface KeysStepProps {
  keys: { values: Record<Provider, string>; error: string; edit(provider: Provider, value: string): void };
  connected: Record<Provider, boolean>;
  validating: Record<Provider, boolean>;
  cardErrors: Record<Provider, string>;
  // An edit of a key: its card's error and connected flag are cleared.
  onEdit(provider: Provider): void;
  connect(provider: Provider): void;
}

export function KeysStep({ keys, connected, validating, cardErrors, onEdit, connect }: KeysStepProps): ComponentChildren {
  return (
    <>
      <div class="provider-cards">
        {PROVIDERS.map((p) => {
          const value = keys.values[p.id];
          const isConnected = connected[p.id];
          const connecting = validating[p.id];
          return (
            <section class="card" key={p.id}>
              <h2>{p.name}</h2>
              <p class="muted">{p.purpose}</p>
              <a href={p.signup} target="_blank" rel="noopener noreferrer">
                Get a key
              </a>
              <div class="field">
                <label for={`key-${p.id}`}>{p.name} API key</label>
                <input
                  id={`key-${p.id}`}
                  type="password"
                  autocomplete="off"
                  spellcheck={false}
                  maxLength={4096}
                  placeholder={`Paste your ${p.name} key`}
                  disabled={connecting}
                  value={value}
                  onInput={(e) => {
                    keys.edit(p.id, (e.currentTarget as HTMLInputElement).value);
                    onEdit(p.id);
                  }}
                />
              </div>
              {isConnected ? (
                <p class="ok-text">✓ Connected</p>
              ) : value.trim() !== '' && !connecting ? (
                <p class="muted">Key ready to validate.</p>
              ) : null}
              <button type="button" disabled={connecting || isConnected} onClick={() => connect(p.id)}>
                {connecting ? (
                  <>
                    <span class="spinner" aria-hidden="true" /> Connecting
                  </>
                ) : isConnected ? (
                  <>
                    <span aria-hidden="true">✓</span> Connected
                  </>
                ) : (
                  'Connect'
                )}
              </button>
              <Alert>{cardErrors[p.id]}</Alert>
            </section>
          );
        })}
      </div>
      <Alert>{keys.error}</Alert>
      <p class="muted">
        Audio goes to Soniox; correction and voice actions send text to Cerebras.
        <br />
        Provider usage is billed to your accounts. Cerebras is optional; dictation works with Soniox alone.
      </p>
    </>
  );
}
