#!/usr/bin/env node
// The `folivane` command of the npm package: finds the package of this platform's binary (one of
// the optional dependencies; npm installs only the one whose os, cpu and libc fit), runs it with
// this process's standard streams and arguments, passes SIGINT, SIGTERM and SIGHUP on to it, and
// ends as it ended.
'use strict';

const { spawn } = require('child_process');

const PACKAGES = {
  'linux x64': '@folivane/cli-linux-x64',
  'linux arm64': '@folivane/cli-linux-arm64',
};

function usesGlibc() {
  if (process.platform !== 'linux') return false;
  const report = process.report && process.report.getReport ? process.report.getReport() : null;
  const header = report && (typeof report === 'string' ? JSON.parse(report) : report).header;
  return Boolean(header && header.glibcVersionRuntime);
}

function fail(message) {
  process.stderr.write(`folivane: ${message}\n`);
  process.exit(1);
}

function binary() {
  const platform = `${process.platform} ${process.arch}`;
  const name = PACKAGES[platform];
  const builds = 'Linux on x64 and arm64 with glibc 2.31 or newer';
  if (!name) fail(`no build for ${platform} (there are builds for ${builds})`);
  if (!usesGlibc()) fail(`no build for this system's C library (there are builds for ${builds})`);
  try {
    return require.resolve(`${name}/bin/folivane`);
  } catch (e) {
    fail(`the package ${name} with the program for ${platform} is not installed ` +
         '(optional dependencies may have been left out: install without --omit=optional)');
  }
  return null;
}

const child = spawn(binary(), process.argv.slice(2), { stdio: 'inherit' });
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP'];
for (const signal of forwarded) {
  process.on(signal, () => {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
  });
}
child.on('error', (e) => fail(`cannot run ${child.spawnfile}: ${e.message}`));
child.on('exit', (code, signal) => {
  if (signal) {
    // Ended by a signal: end the same way, so that the caller sees what the child saw.
    for (const s of forwarded) process.removeAllListeners(s);
    process.kill(process.pid, signal);
    setTimeout(() => process.exit(128 + (require('os').constants.signals[signal] || 0)), 1000);
    return;
  }
  process.exit(code);
});
