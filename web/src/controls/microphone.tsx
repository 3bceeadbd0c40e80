// Choosing and trying the microphone dictation records from.
import { useEffect, useState } from 'preact/hooks';
import { client, json } from '../api';
import { useSettings } from '../store/settings';
import { useSendAction } from '../shell/actions';
import { useStatus } from '../shell/status';
import { useToasts } from '../shell/toast';
import { Card, SelectField } from '../ui';

interface Microphone {
  id: string;
  name: string;
}

export function InputDeviceCard() {
  const settings = useSettings();
  const { status, refreshStatus } = useStatus();
  const { showToast } = useToasts();
  const sendAction = useSendAction();
  const [microphones, setMicrophones] = useState<Microphone[]>([]);
  const [started, setStarted] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    client
      .request<Microphone[]>('/api/microphones')
      .then((list) => setMicrophones((Array.isArray(list) ? list : []).filter((m) => m.id !== 'auto')))
      .catch((e) => showToast((e as Error).message));
  }, []);

  const options = [{ value: 'auto', label: 'Auto detect' }, ...microphones.map((m) => ({ value: m.id, label: m.name || m.id }))];
  const wanted =
    (typeof settings.draft.microphone === 'string' && settings.draft.microphone) ||
    (typeof settings.snapshot?.microphone === 'string' && settings.snapshot.microphone) ||
    'auto';
  const shown = options.some((o) => o.value === wanted) ? wanted : 'auto';
  const phaseTesting = status?.phase === 'testing';
  const testing = phaseTesting || started;
  useEffect(() => {
    if (status && !phaseTesting && started) setStarted(false);
  }, [status]);

  const toggle = async () => {
    setError('');
    if (testing) {
      if (!(await sendAction('test-stop'))) setError('Microphone test failed. Check the selected input and try again.');
      setStarted(false);
      return;
    }
    try {
      await client.request('/api/microphone-test', { method: 'POST', body: json({ microphone: shown }), mutation: true });
      setStarted(true);
      showToast('Microphone test started');
      await refreshStatus();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  return (
    <Card title="Input device">
      <SelectField
        label="Input device"
        value={shown}
        options={options}
        onChange={(value) => settings.update({ microphone: value }, { immediate: true })}
      />
      <button type="button" onClick={() => void toggle()}>
        {testing ? 'Stop microphone test' : 'Test microphone'}
      </button>
      {testing && (
        <p role="status" aria-live="polite" class="muted">
          Speak normally; check your microphone input.
        </p>
      )}
      {error && (
        <p class="alert" role="alert">
          {error}
        </p>
      )}
    </Card>
  );
}
