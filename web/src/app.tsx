// The whole interface: the shared stores, then the page of the URL.
import type { ComponentChildren } from 'preact';
import { client } from './api';
import { ComposerPage } from './composer/page';
import { DictionaryPage } from './dictionary/page';
import { DiscussionPage } from './discussion/page';
import { DictionaryProvider } from './dictionary/store';
import { ExecutionPage } from './execution/page';
import { FeedbackPage } from './feedback/page';
import { HistoryPage } from './history/page';
import { HistoryProvider } from './history/store';
import { OnboardingPage } from './onboarding/page';
import { ReviewPage } from './review/page';
import { SettingsPage } from './settings/page';
import { SettingsProvider } from './store/settings';
import { Footer, Header } from './shell/chrome';
import { ModeProvider } from './shell/mode';
import { PAGES } from './shell/pages';
import { RouterProvider, useRouter } from './shell/router';
import { StatusProvider } from './shell/status';
import { ToastProvider, ToastRegion, useToasts } from './shell/toast';
import { applyTheme } from './theme';

client.onTheme((theme) => applyTheme(theme));

function CurrentPage() {
  const { page } = useRouter();
  let content: ComponentChildren;
  if (page === 'settings') content = <SettingsPage />;
  else if (page === 'onboarding') content = <OnboardingPage />;
  else if (page === 'history' || page === 'bookmarks') content = <HistoryPage />;
  else if (page === 'dictionary') content = <DictionaryPage />;
  else if (page === 'correction') content = <ReviewPage />;
  else if (page === 'action-conversation') content = <DiscussionPage />;
  else if (page === 'composer') content = <ComposerPage />;
  else if (page === 'execution') content = <ExecutionPage />;
  else content = <FeedbackPage />;
  if (!PAGES[page].chrome) return <main class="bare">{content}</main>;
  return (
    <>
      <Header />
      <main class="column">{content}</main>
      <Footer />
    </>
  );
}

function Settings({ children }: { children: ComponentChildren }) {
  const { page } = useRouter();
  const { showToast } = useToasts();
  return (
    <SettingsProvider page={page} toast={showToast}>
      {children}
    </SettingsProvider>
  );
}

export function App() {
  return (
    <ToastProvider>
      <StatusProvider>
        <RouterProvider>
          <ModeProvider>
            <Settings>
              <DictionaryProvider>
                <HistoryProvider>
                  <CurrentPage />
                  <ToastRegion />
                </HistoryProvider>
              </DictionaryProvider>
            </Settings>
          </ModeProvider>
        </RouterProvider>
      </StatusProvider>
    </ToastProvider>
  );
}
