// The page WebRTC library's source as the pages load it: its part files first, rtc-common.js last,
// which gathers them into `QJRtc`. One text, for a vm context.
'use strict';
const fs = require('fs');
const path = require('path');

const DIR = path.join(__dirname, '..', '..', '..', 'web', 'common');
const FILES = ['rtc-file.js', 'rtc-stats.js', 'rtc-common.js'];

module.exports = FILES.map((f) => fs.readFileSync(path.join(DIR, f), 'utf8')).join('\n');
