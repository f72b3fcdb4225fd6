// The one call the map makes into topojson-client, typed here: the library ships no types of
// its own.
declare module 'topojson-client' {
  import type { FeatureCollection } from 'geojson';

  export interface Topology {
    type: 'Topology';
    objects: Record<string, { type: string }>;
    arcs: number[][][];
    transform?: { scale: [number, number]; translate: [number, number] };
  }

  export function feature(topology: Topology, object: string): FeatureCollection;
}
