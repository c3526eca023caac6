// Writes a gzip (.gz) and a brotli (.br) form beside every text file of the built front end,
// at the strongest settings: this runs once per build, and the bridge then serves the forms
// as they are instead of compressing on every request.
// node compress_assets.mjs <dist>
import { readdirSync, readFileSync, statSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';

const textual = /\.(html|js|mjs|css|svg|json|txt|map)$/;

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

for (const file of filesUnder(process.argv[2])) {
  if (file.endsWith('.gz') || file.endsWith('.br') || !textual.test(file)) continue;
  const data = readFileSync(file);
  const forms = {
    '.gz': gzipSync(data, { level: 9 }),
    '.br': brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
      },
    }),
  };
  for (const [ext, packed] of Object.entries(forms)) {
    // A form that saves nothing is left out; the plain file serves instead.
    if (packed.length < data.length) writeFileSync(file + ext, packed);
    else rmSync(file + ext, { force: true });
  }
}
