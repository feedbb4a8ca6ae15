import { Globe } from 'lucide-react';
// Flag images ship with the interface (flag-icons, MIT), only for the countries the
// service offers; they are drawn the same on every system, with or without an emoji font.
import de from 'flag-icons/flags/4x3/de.svg';
import fi from 'flag-icons/flags/4x3/fi.svg';
import fr from 'flag-icons/flags/4x3/fr.svg';
import kz from 'flag-icons/flags/4x3/kz.svg';
import nl from 'flag-icons/flags/4x3/nl.svg';
import pl from 'flag-icons/flags/4x3/pl.svg';
import se from 'flag-icons/flags/4x3/se.svg';
import tr from 'flag-icons/flags/4x3/tr.svg';

const FLAGS: Readonly<Record<string, string>> = { de, fi, fr, kz, nl, pl, se, tr };

/** The bundled flag image of a country code, or null when none ships. */
export function flagUrl(country: string | null | undefined): string | null {
  return country ? (FLAGS[country.toLowerCase()] ?? null) : null;
}

/**
 * The content of a flag box: the country's flag, else its code in letters, else
 * (no server) a globe. The name beside it says the country, so the image is decoration.
 */
export function Flag({ country }: { country?: string | null }) {
  if (!country) return <Globe size={22} aria-hidden="true" />;
  const url = flagUrl(country);
  if (!url) return <span className="server-flag-code">{country.toUpperCase()}</span>;
  return <img className="server-flag-img" src={url} alt="" />;
}
