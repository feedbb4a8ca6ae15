// Writes the license notices of everything a package ships: Tavrisol itself, the libraries
// compiled into the program (the interface's npm packages, asio, nlohmann-json, and on
// Windows the MinGW-w64 runtime), and the outside programs placed in resources/ together
// with the notice files found beside them.
//
// Usage: node packaging/notices.mjs --format debian|text --target linux|windows
//          [--resources DIR] [--notice FILE]... > OUT
//   debian  the machine-readable Debian copyright file
//   text    one plain text file (the Windows installer's LICENSES.txt)
//   --notice  an extra notice file shipped with the program (e.g. the WebView2 loader's)
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const licenseTexts = join(root, 'packaging', 'licenses');

// Files in resources/ that are notices rather than programs or data.
export const NOTICE_FILE = /(^|[._-])(licen[cs]e|copying|notice|copyright)([._-]|$)/i;

function args(argv) {
  const out = { format: 'debian', target: 'linux', resources: '', notices: [] };
  for (let i = 0; i < argv.length; i += 1) {
    const value = argv[i + 1];
    if (argv[i] === '--format') out.format = value;
    else if (argv[i] === '--target') out.target = value;
    else if (argv[i] === '--resources') out.resources = value;
    else if (argv[i] === '--notice') out.notices.push(value);
    else throw new Error(`unknown argument: ${argv[i]}`);
    i += 1;
  }
  if (!['debian', 'text'].includes(out.format)) throw new Error(`unknown format: ${out.format}`);
  if (!['linux', 'windows'].includes(out.target)) throw new Error(`unknown target: ${out.target}`);
  return out;
}

function hand(name) {
  return readFileSync(join(licenseTexts, name), 'utf8').trim();
}

// The interface's run-time packages (what the built page contains): its dependencies and
// theirs, resolved the way Node resolves them (nested node_modules first).
function uiPackages() {
  const ui = join(root, 'ui');
  const found = new Map();
  const resolve = (name, from) => {
    for (let dir = from; dir.startsWith(ui); dir = dirname(dir)) {
      const candidate = join(dir, 'node_modules', name);
      if (existsSync(join(candidate, 'package.json'))) return candidate;
      if (dir === ui) break;
    }
    throw new Error(`ui: ${name} is not installed (run npm ci in ui/)`);
  };
  const visit = (folder) => {
    const manifest = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'));
    const key = `${manifest.name}@${manifest.version}`;
    if (found.has(key)) return;
    found.set(key, { folder, manifest });
    for (const name of Object.keys(manifest.dependencies ?? {})) visit(resolve(name, folder));
  };
  const top = JSON.parse(readFileSync(join(ui, 'package.json'), 'utf8'));
  for (const name of Object.keys(top.dependencies ?? {})) visit(resolve(name, ui));

  const list = [];
  for (const { folder, manifest } of found.values()) {
    // Type declarations only: nothing of them reaches the page.
    if (manifest.name.startsWith('@types/') || manifest.main === '') continue;
    const licenseFile = readdirSync(folder).find((f) => /^(licen[cs]e|copying)/i.test(f));
    if (!licenseFile) throw new Error(`${manifest.name} has no license file`);
    const text = readFileSync(join(folder, licenseFile), 'utf8').trim();
    list.push({
      name: `${manifest.name} ${manifest.version}`,
      files: `ui/node_modules/${manifest.name}/*`,
      copyright: copyrightLines(text) || manifest.author?.name || manifest.name,
      license: manifest.license,
      text,
    });
  }
  return list.sort((a, b) => a.name.localeCompare(b.name));
}

function copyrightLines(text) {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => /^copyright\b/i.test(l) && (/\d{4}/.test(l) || /^copyright\s*(\(c\)|©)/i.test(l)))
    .map((l) => l.replace(/^copyright\s*(\(c\)|©)?\s*/i, '').replace(/\s+/g, ' '))
    .filter((l, i, all) => all.indexOf(l) === i)
    .join('\n');
}

function components(options) {
  const list = [
    {
      name: 'Tavrisol',
      files: '*',
      copyright: '2026 Tavrisol',
      license: 'LicenseRef-proprietary',
      text: hand('Tavrisol.txt'),
    },
    ...uiPackages(),
    {
      name: 'asio (standalone)',
      files: 'asio/*',
      copyright: '2003-2022 Christopher M. Kohlhoff',
      license: 'BSL-1.0',
      text: hand('BSL-1.0.txt'),
    },
    {
      name: 'nlohmann-json',
      files: 'nlohmann/*',
      copyright: '2013-2022 Niels Lohmann',
      license: 'MIT',
      text: hand('nlohmann-json-MIT.txt'),
    },
  ];
  if (options.target === 'windows') {
    // Linked statically into tavrisol.exe; their notices as the build machine's packages
    // state them.
    list.push(
      {
        name: 'GCC run-time libraries (libstdc++, libgcc) of the MinGW-w64 compiler',
        files: 'mingw-w64/gcc/*',
        copyright: 'Free Software Foundation, Inc.',
        license: 'GPL-3.0-or-later WITH GCC-exception-3.1',
        text: readFileSync('/usr/share/doc/gcc-mingw-w64-base/copyright', 'utf8').trim(),
      },
      {
        name: 'MinGW-w64 run-time and winpthreads',
        files: 'mingw-w64/runtime/*',
        copyright: 'the mingw-w64 project',
        license: 'ZPL-2.1 and others',
        text: readFileSync('/usr/share/doc/mingw-w64-x86-64-dev/copyright', 'utf8').trim(),
      },
    );
  }
  for (const notice of options.notices) {
    list.push({
      name: basename(notice),
      files: basename(notice),
      copyright: copyrightLines(readFileSync(notice, 'utf8')) || 'see the notice',
      license: `LicenseRef-${basename(notice).replace(/[^A-Za-z0-9.-]+/g, '-')}`,
      text: readFileSync(notice, 'utf8').trim(),
    });
  }
  if (options.resources && existsSync(options.resources)) {
    for (const file of readdirSync(options.resources).sort()) {
      const path = join(options.resources, file);
      if (!NOTICE_FILE.test(file) || !statSync(path).isFile()) continue;
      const text = readFileSync(path, 'utf8').trim();
      list.push({
        name: `resources: ${file}`,
        files: `resources/${file.replace(NOTICE_FILE, '').replace(/[._-]+$/, '') || file}*`,
        copyright: copyrightLines(text) || 'see the notice',
        license: `LicenseRef-resources-${file.replace(/[^A-Za-z0-9.-]+/g, '-')}`,
        text,
      });
    }
  }
  return list;
}

// Debian's form: a continuation line starts with a space; an empty line is " .".
function indent(text) {
  return text
    .split('\n')
    .map((l) => (l.trim() === '' ? ' .' : ` ${l.replace(/\s+$/, '')}`))
    .join('\n');
}

export function debianCopyright(list) {
  const header = [
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/',
    'Upstream-Name: tavrisol',
    'Comment: The interface libraries, asio and nlohmann-json are compiled into',
    ' /usr/bin/tavrisol; the programs under /usr/lib/tavrisol/resources come with',
    ' the notices below when the package holds them.',
  ].join('\n');
  const paragraphs = list.map((c) =>
    [
      `Files: ${c.files}`,
      `Copyright: ${c.copyright.split('\n').join('\n ')}`,
      `License: ${c.license}`,
      indent(c.text),
      `Comment: ${c.name}`,
    ].join('\n'),
  );
  return `${[header, ...paragraphs].join('\n\n')}\n`;
}

export function plainNotices(list) {
  const rule = '='.repeat(72);
  const parts = list.map((c) =>
    [rule, c.name, `License: ${c.license}`, rule, '', c.text.replace(/\r\n/g, '\n'), ''].join('\n'),
  );
  return `Tavrisol and the software it contains\n\n${parts.join('\n')}`;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const options = args(process.argv.slice(2));
  const list = components(options);
  const text = options.format === 'debian' ? debianCopyright(list) : plainNotices(list);
  process.stdout.write(options.format === 'text' ? text.replace(/\n/g, '\r\n') : text);
}
