// Bundles the browser interface into the five files the daemon embeds:
// index.html, favicon.svg, the script, the stylesheet and the wordmark.
//
//   node build.mjs <output directory> [depfile]
//
// The output directory is emptied first, so a renamed hash never leaves an old
// file behind for the table to pick up. With a depfile, Ninja learns every
// source the bundle read and reruns the build only when one of them changes.
import * as esbuild from 'esbuild';
import { copyFile, mkdir, readdir, rm, writeFile } from 'node:fs/promises';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [outArg, depfileArg] = process.argv.slice(2);
if (!outArg) {
  console.error('usage: node build.mjs <output directory> [depfile]');
  process.exit(2);
}
const out = resolve(outArg);

await rm(out, { recursive: true, force: true });
await mkdir(join(out, 'assets'), { recursive: true });

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { index: 'src/main.tsx' },
  bundle: true,
  format: 'esm',
  target: 'chrome120',
  minify: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  loader: { '.png': 'file' },
  outdir: join(out, 'assets'),
  entryNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  publicPath: '/assets',
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => relative(out, resolve(here, p)));
const script = outputs.find((p) => p.endsWith('.js'));
const style = outputs.find((p) => p.endsWith('.css'));
if (!script || !style) throw new Error(`the bundle made no script or no stylesheet: ${outputs.join(', ')}`);

const page = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark light">
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<title>Kivo · Settings</title>
<link rel="stylesheet" href="/theme.css">
<script type="module" src="/${script}"></script>
<link rel="stylesheet" href="/${style}">
</head>
<body>
<div id="root"></div>
</body>
</html>
`;
await writeFile(join(out, 'index.html'), page);
await copyFile(join(here, 'public/favicon.svg'), join(out, 'favicon.svg'));

// The daemon's table holds exactly these five; anything else is a build fault
// (a second image, a split chunk) that would otherwise ship unnoticed.
const made = [];
for (const entry of await readdir(out, { recursive: true, withFileTypes: true })) {
  if (entry.isFile()) made.push(relative(out, join(entry.parentPath ?? entry.path, entry.name)));
}
made.sort();
const wanted = ['favicon.svg', 'index.html'];
const assets = made.filter((p) => p.startsWith('assets/'));
const images = assets.filter((p) => p.endsWith('.png'));
if (made.length !== 5 || !wanted.every((p) => made.includes(p)) || images.length !== 1
    || !assets.includes(script) || !assets.includes(style)) {
  console.error(`web build: expected index.html, favicon.svg, one script, one stylesheet and one image; got ${made.join(', ')}`);
  process.exit(1);
}

if (depfileArg) {
  const escape = (p) => p.replace(/([ #$\\])/g, '\\$1');
  const inputs = Object.keys(result.metafile.inputs).map((p) => resolve(here, p));
  inputs.push(join(here, 'build.mjs'), join(here, 'public/favicon.svg'));
  await writeFile(depfileArg, `${escape(resolve(dirname(depfileArg), 'bundle.stamp'))}: ${inputs.map(escape).join(' ')}\n`);
}
