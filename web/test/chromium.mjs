// Debian's headless chromium under puppeteer-core, as the page's test and
// its benchmark start it.
import fs from 'node:fs';
import path from 'node:path';

// The file a shell would run for `name`.
function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir || '.', name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this directory
    }
  }
  throw new Error(`${name} is not on PATH`);
}

// $CHROMIUM, else chromium on PATH; without the background connections a
// closed network refuses, and without the sandbox only as root.
export function launchChromium(puppeteer, userDataDir) {
  const flags = [
    '--headless', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update',
    '--disable-sync'
  ];
  if (process.getuid && process.getuid() === 0)
    flags.push('--no-sandbox');
  return puppeteer.launch({
    executablePath : process.env.CHROMIUM || onPath('chromium'),
    headless : true,
    args : flags,
    userDataDir,
  });
}
