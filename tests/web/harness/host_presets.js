// The host's quality presets as host/video/quality_preset.cpp defines them, for checking the pages' copy.
'use strict';
const fs = require('fs');
const path = require('path');

function hostPresets() {
  const source = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'host', 'video', 'quality_preset.cpp'), 'utf8');
  const presets = {};
  for (const m of source.matchAll(/QualityPreset\{"(\w+)",\s*(\d+),\s*(\d+),\s*(\d+)\}/g)) {
    presets[m[1]] = { bitrate: Number(m[2]), fps: Number(m[3]), maxWidth: Number(m[4]) };
  }
  if (Object.keys(presets).length !== 3) throw new Error('host/video/quality_preset.cpp: expected three presets, read ' + JSON.stringify(presets));
  return presets;
}

module.exports = { hostPresets };
