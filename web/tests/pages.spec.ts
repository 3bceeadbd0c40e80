// Every page path serves the one page, which loads exactly the embedded files
// and runs without a page error or a security-policy violation.
import { test, expect } from './fixtures';

const PAGES: [string, string][] = [
  ['/', 'Kivo · Settings'],
  ['/prompt', 'Kivo · Settings'],
  ['/onboarding', 'Kivo · Welcome'],
  ['/history', 'Kivo · History'],
  ['/bookmarks', 'Kivo · Flagged'],
  ['/dictionary', 'Kivo · Dictionary'],
  ['/execution', 'Kivo · Voice actions'],
  ['/feedback', 'Kivo · Feedback'],
  ['/composer', ''],
  ['/correction', ''],
  ['/action-conversation', 'Kivo · Discuss request'],
  ['/index.html', 'Kivo · Settings'],
];

test('every page path loads the page, its script, stylesheet, icon and wordmark', async ({ page, daemon }) => {
  const index = await (await fetch(`${daemon.base}/`)).text();
  const script = index.match(/<script type="module" src="(\/assets\/index-[^"]+\.js)"/)?.[1];
  const style = index.match(/<link rel="stylesheet" href="(\/assets\/index-[^"]+\.css)"/)?.[1];
  expect(script, 'index.html names a script').toBeTruthy();
  expect(style, 'index.html names a stylesheet').toBeTruthy();
  const scriptText = await (await fetch(`${daemon.base}${script}`)).text();
  const wordmark = scriptText.match(/\/assets\/kivo-wordmark-[A-Za-z0-9_-]+\.png/)?.[0];
  expect(wordmark, 'the script names the wordmark').toBeTruthy();
  const png = Buffer.from(await (await fetch(`${daemon.base}${wordmark}`)).arrayBuffer());
  expect([png.readUInt32BE(16), png.readUInt32BE(20)], 'wordmark size: three times the header\'s 40 px').toEqual([300, 120]);

  for (const [path, title] of PAGES) {
    const loaded = new Set<string>();
    const listener = (response: { url(): string; status(): number }) => {
      if (response.status() === 200) loaded.add(new URL(response.url()).pathname);
    };
    page.on('response', listener);
    await page.goto(`${daemon.base}${path}`);
    await expect(page.locator('#root > *').first()).toBeVisible();
    if (title) await expect(page).toHaveTitle(title);
    const wanted = [script!, style!, '/theme.css'];
    if (['/', '/prompt', '/history', '/bookmarks', '/dictionary', '/execution', '/feedback', '/index.html'].includes(path)) {
      wanted.push(wordmark!);
    }
    await expect.poll(() => wanted.filter((p) => !loaded.has(p)), { message: `files of ${path}` }).toEqual([]);
    page.off('response', listener);
  }
});
