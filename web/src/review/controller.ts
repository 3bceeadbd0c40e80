// The correction review of one window: polls the open review and carries
// out the page's three actions. Every local action moves the counter on, so
// a reply that started before it (a poll, or an explanation the user then
// cancelled) never lands.
import { client, json } from '../api';
import { Observable } from '../observable';
import { Poll } from '../poll';
import {
  applyState,
  APPROVED_NOTE,
  canApprove,
  canCancel,
  canSend,
  CLOSED_NOTE,
  errorLine,
  initialPage,
  keyOf,
  titleOf,
  type PageState,
  type ReviewState,
} from './logic';

export const POLL_MS = 500;
// The model may take its time; the daemon bounds each turn itself.
export const MESSAGE_TIMEOUT_MS = 610_000;

export class ReviewController extends Observable {
  page: PageState = initialPage();
  field = '';
  // Called on the frame after the conversation moved on.
  onScroll: () => void = () => {};

  private readonly poller = new Poll(() => this.poll(), POLL_MS, { afterEnd: true });

  start(): void {
    this.poller.start();
  }

  dispose(): void {
    this.poller.stop();
  }

  edit(text: string): void {
    this.field = text;
    this.changed();
  }

  private set(page: PageState): void {
    this.page = page;
    this.changed();
  }

  private apply(state: ReviewState | null): void {
    const { page, scroll } = applyState(this.page, state);
    document.title = titleOf(state);
    this.set(page);
    if (scroll) requestAnimationFrame(() => this.onScroll());
  }

  private async poll(): Promise<void> {
    if (this.page.stopped) {
      this.poller.stop();
      return;
    }
    const counter = this.page.counter;
    const current = () => this.page.counter === counter && this.page.running === null && !this.page.stopped;
    try {
      const state = await client.request<ReviewState | null>('/api/review');
      if (current()) this.apply(state ?? null);
    } catch (e) {
      if (current()) this.set({ ...this.page, error: (e as Error).message });
    }
  }

  async send(): Promise<void> {
    const page = this.page;
    if (!canSend(page, this.field) || !page.shown) return;
    const sentFor = page.shown;
    const text = this.field.trim();
    const mine = page.counter + 1;
    this.set({ ...page, running: 'message', counter: mine, status: 'Thinking…' });
    let reply: ReviewState | null = null;
    let failure: string | null = null;
    try {
      reply = await client.request<ReviewState>('/api/review/message', {
        method: 'POST',
        body: json({ id: sentFor.id, text }),
        mutation: true,
        timeoutMs: MESSAGE_TIMEOUT_MS,
      });
    } catch (e) {
      failure = (e as Error).message;
    }
    if (this.page.counter !== mine) return; // cancelled or superseded meanwhile
    if (failure === null) {
      this.field = '';
      this.page = { ...this.page, record: null };
      this.apply(reply);
    } else {
      this.page = { ...this.page, record: { message: failure, key: keyOf(sentFor) } };
    }
    this.page = { ...this.page, running: null, counter: this.page.counter + 1 };
    this.apply(this.page.shown);
  }

  approve(): Promise<void> {
    if (!canApprove(this.page, this.field)) return Promise.resolve();
    return this.finish('approve');
  }

  cancel(): Promise<void> {
    if (!canCancel(this.page)) return Promise.resolve();
    return this.finish('close');
  }

  private async finish(kind: 'approve' | 'close'): Promise<void> {
    const { shown, target } = this.page;
    if (!shown || !target || target.id !== shown.id) return;
    this.set({ ...this.page, running: kind, counter: this.page.counter + 1 });
    try {
      if (kind === 'approve') {
        await client.request('/api/review/approve', {
          method: 'POST',
          body: json({ id: target.id, revision: target.revision }),
          mutation: true,
        });
      } else {
        await client.request('/api/review/close', { method: 'POST', body: json({ id: target.id }), mutation: true });
      }
      // The title keeps the review's id: the daemon closes this window by it.
      this.dispose();
      this.page = {
        ...this.page,
        shown: null,
        target: null,
        lastKey: null,
        record: null,
        stopped: true,
        note: kind === 'approve' ? APPROVED_NOTE : CLOSED_NOTE,
      };
    } catch (e) {
      this.page = { ...this.page, record: { message: (e as Error).message, key: keyOf(this.page.shown) } };
    }
    const page = { ...this.page, running: null, counter: this.page.counter + 1 };
    this.set({ ...page, error: errorLine(page) });
    if (page.stopped) window.close();
  }
}
