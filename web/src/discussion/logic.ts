// The request discussion page's rules that need no browser.

export interface ConversationMessage {
  role: string;
  content: string;
}

// An unresolved voice action as GET /api/action-conversation carries it.
export interface Conversation {
  id: string;
  session_id?: string;
  busy: boolean;
  messages: ConversationMessage[];
}

// The history entry of the voice action; a conversation without one links
// to the bare history search.
export const historyHref = (sessionId: string | undefined): string => `/history?session=${encodeURIComponent(sessionId ?? '')}`;

export const speakerOf = (role: string): string => (role === 'user' ? 'You' : 'Kivo');
