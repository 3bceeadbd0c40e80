// The one client every page talks to the daemon through: headers, time-outs,
// the request token on mutations, and one reading of what counts as a failure
// and which sentence the user then sees.

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;

  constructor(message: string, status: number, body?: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

export interface RequestOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
  mutation?: boolean;
  timeoutMs?: number;
  signal?: AbortSignal;
  // Sent so that it outlives the page: a save made as the window is hidden
  // or closed. Its token must be at hand already (see prepareToken).
  keepalive?: boolean;
}

export interface WithMetadata<T> {
  data: T;
  etag: string | null;
  // A conditional request (If-None-Match) whose answer is 304: `data` is
  // undefined and what the caller holds is current.
  notModified?: boolean;
}

export const DEFAULT_TIMEOUT_MS = 15_000;
export const TIMED_OUT = "Request timed out. Check Kivo's status before trying again.";
export const UNREACHABLE = 'Kivo is unreachable from this window';
export const INVALID_RESPONSE = 'Kivo returned an invalid response';
export const UNAUTHENTICATED = 'Unable to authenticate request';

// What a reply means, as a pure function of its status and parsed body
// (`parsed` false when the body was not JSON): the error to raise, or null.
export function replyError(status: number, body: unknown, parsed: boolean): ApiError | null {
  const ok = status >= 200 && status < 300;
  if (ok && !parsed) return new ApiError(INVALID_RESPONSE, status);
  const data = parsed ? body : undefined;
  const object = typeof data === 'object' && data !== null && !Array.isArray(data) ? (data as Record<string, unknown>) : null;
  if (ok && !(object && object.ok === false)) return null;
  const text = object && typeof object.error === 'string' && object.error !== '' ? object.error : null;
  return new ApiError(text ?? `Request failed (${status}). Refresh and try again.`, status, data);
}

// Any thrown value as the error the pages show.
export function toApiError(error: unknown): ApiError {
  if (error instanceof ApiError) return error;
  if (error instanceof DOMException && error.name === 'AbortError') return new ApiError(TIMED_OUT, 0);
  if (error instanceof Error) return new ApiError(error.message, 0);
  return new ApiError(UNREACHABLE, 0);
}

// Whether a request failed for want of a connection: it got no HTTP status.
// The window's own time limit is not that: a request that timed out may have
// been carried out, and its sentence asks the user to look before trying again.
export function isUnreachable(error: unknown): boolean {
  return error instanceof ApiError && error.status === 0 && error.message !== TIMED_OUT;
}

function parseJson(text: string): { parsed: boolean; value: unknown } {
  try {
    return { parsed: true, value: JSON.parse(text) };
  } catch {
    return { parsed: false, value: undefined };
  }
}

export type ThemeListener = (theme: unknown) => void;

export class Client {
  private token: string | null = null;
  private tokenFetch: Promise<string> | null = null;
  private themeListener: ThemeListener | null = null;

  onTheme(listener: ThemeListener): void {
    this.themeListener = listener;
  }

  async request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    return (await this.metadata<T>(path, options)).data;
  }

  async metadata<T = unknown>(path: string, options: RequestOptions = {}): Promise<WithMetadata<T>> {
    if (typeof fetch !== 'function') throw new ApiError(UNREACHABLE, 0);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? DEFAULT_TIMEOUT_MS);
    const forward = () => controller.abort();
    if (options.signal) {
      if (options.signal.aborted) controller.abort();
      else options.signal.addEventListener('abort', forward, { once: true });
    }
    try {
      const headers: Record<string, string> = { Accept: 'application/json' };
      if (options.body !== undefined) headers['Content-Type'] = 'application/json';
      Object.assign(headers, options.headers ?? {});
      const send = async () => {
        // A token at hand is used without a wait: a save sent as the page
        // goes away must reach fetch before the page is gone.
        if (options.mutation) headers['X-Kivo-Token'] = this.token ?? (await this.requestToken());
        return fetch(path, {
          method: options.method ?? 'GET',
          body: options.body,
          headers,
          credentials: 'same-origin',
          signal: controller.signal,
          keepalive: options.keepalive,
        });
      };
      let response = await send();
      // A restarted daemon has a new token: the one this window holds is
      // refused once, then the request goes again with a fresh one.
      if (response.status === 403 && options.mutation) {
        this.token = null;
        await response.body?.cancel();
        response = await send();
      }
      if (response.status === 304 && headers['If-None-Match'] !== undefined) {
        return { data: undefined as T, etag: response.headers.get('ETag'), notModified: true };
      }
      let body: unknown = undefined;
      let parsed = true;
      if (response.status !== 204) {
        const read = parseJson(await response.text());
        parsed = read.parsed;
        body = read.value;
      }
      const failure = replyError(response.status, body, parsed);
      if (failure) {
        if (response.status === 403) this.token = null;
        throw failure;
      }
      if (path === '/api/status' && typeof body === 'object' && body !== null) {
        this.themeListener?.((body as { theme?: unknown }).theme);
      }
      return { data: body as T, etag: response.headers.get('ETag') };
    } catch (error) {
      throw toApiError(error);
    } finally {
      clearTimeout(timer);
      options.signal?.removeEventListener('abort', forward);
    }
  }

  // Fetches the request token ahead of a mutation that may have to leave
  // with the page, when there is no time to ask for it first.
  prepareToken(): void {
    this.requestToken().catch(() => {});
  }

  // The token of the daemon answering now, asked afresh: a daemon that
  // restarted has another one. Null when none answers.
  async daemonToken(): Promise<string | null> {
    try {
      return await this.fetchToken(false);
    } catch {
      return null;
    }
  }

  private requestToken(): Promise<string> {
    if (this.token) return Promise.resolve(this.token);
    if (!this.tokenFetch) {
      this.tokenFetch = this.fetchToken().finally(() => {
        this.tokenFetch = null;
      });
    }
    return this.tokenFetch;
  }

  private async fetchToken(keep = true): Promise<string> {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), DEFAULT_TIMEOUT_MS);
    try {
      const response = await fetch('/api/token', {
        headers: { Accept: 'application/json' },
        credentials: 'same-origin',
        signal: controller.signal,
      });
      const body = parseJson(await response.text()).value as { token?: unknown } | undefined;
      const token = body && typeof body === 'object' && typeof body.token === 'string' ? body.token : '';
      if (!token) throw new ApiError(UNAUTHENTICATED, response.status);
      if (keep) this.token = token;
      return token;
    } finally {
      clearTimeout(timer);
    }
  }
}

export const client = new Client();

// JSON body helpers for callers.
export const json = (value: unknown): string => JSON.stringify(value);
