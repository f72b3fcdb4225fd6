// The country outlines, compiled into the page and turned into GeoJSON once for its life.
import { feature } from 'topojson-client';
import type { FeatureCollection } from 'geojson';
// Kept as text in the script and read on first use, so the sign-in screen never pays for it.
import topologyText from 'world-atlas/countries-110m.json?raw';

type Topology = Parameters<typeof feature>[0];

let countries: FeatureCollection | null = null;

export function worldCountries(): FeatureCollection {
  if (!countries) {
    const topo = JSON.parse(topologyText) as Topology;
    countries = feature(topo, 'countries');
  }
  return countries;
}
