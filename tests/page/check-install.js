'use strict';
// Exits 0 when node_modules holds every package of package-lock.json at its locked version,
// 1 when `npm ci` is needed.

const fs = require('node:fs');
const path = require('node:path');

const lock = JSON.parse(fs.readFileSync(path.join(__dirname, 'package-lock.json'), 'utf8'));
for (const [where, info] of Object.entries(lock.packages || {})) {
  if (where === '' || info.link) continue;
  let installed;
  try {
    installed = JSON.parse(fs.readFileSync(path.join(__dirname, where, 'package.json'), 'utf8')).version;
  } catch (e) {
    installed = null;
  }
  if (installed !== info.version) {
    console.log(`${where}: ${installed || 'missing'}, locked ${info.version}`);
    process.exit(1);
  }
}
