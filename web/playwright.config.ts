// The browser interface's tests: Debian's Chromium against a real daemon of
// the build tree (tests/fixtures.ts starts one per test). CTest runs one spec
// file per test (tests/web/CMakeLists.txt) and passes the paths below.
import { defineConfig } from '@playwright/test';

const out = process.env.KIVO_WEB_TEST_OUT ?? 'test-results';

export default defineConfig({
  testDir: 'tests',
  outputDir: `${out}/results`,
  // One daemon and one browser per test on a loaded two-core machine.
  workers: 1,
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: [['list']],
  use: {
    launchOptions: {
      executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium',
      // A fake audio output: the pages' audio plays without a sound server,
      // and Chromium's PulseAudio client, finding none, would leave a
      // pulse-* directory behind in the temporary directory.
      args: ['--disable-audio-output'],
    },
    trace: 'off',
  },
});
